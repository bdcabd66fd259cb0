// The serial line a host sees on a pseudo-terminal: the settings a UART takes, kept and read
// back as set where the pseudo-terminal cannot hold them, and the modem lines.
#pragma once

#include <termios.h>

#include "port_state.hpp"

namespace zqk::host {

// What a pseudo-terminal would drop or force; kept here instead.
constexpr tcflag_t kKeptCflag =
    CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CBAUDEX | CIBAUD;
constexpr tcflag_t kPtyRefuses = CSIZE | PARENB | PARODD | CMSPAR;
unsigned BaudOf(speed_t code);

// The flags as a pseudo-terminal takes them: 8 bits without parity.
tcflag_t PtyCflag(tcflag_t cflag);

template <typename T>
void Overlay(const Port& port, T& t) {
    if (port.set) t.c_cflag = (t.c_cflag & ~kKeptCflag) | port.cflag;
}
// Takes the port's settings that a host set before, as the simulator keeps them, for the ones
// a pseudo-terminal cannot hold; the rest are the system's own.
void Adopt(Port& port, int fd);
// The host set the line: the simulator hears of a change.
void Remember(Port& port, dev_t device, tcflag_t cflag, tcflag_t iflag, unsigned ibaud,
              unsigned obaud, Hold& hold);

// Whether the overlay takes the request at all.
bool Interesting(unsigned long request);
// The request on the port's descriptor fd; handled is false for one left to the system.
int IoctlOnPort(Port& port, int fd, unsigned long request, void* arg, bool& handled, Hold& hold);
// Waits for a change of the lines in mask, as a serial port does; -2 when fd is no port.
int WaitForModemChange(int fd, int mask);

}  // namespace zqk::host
