#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Where a running simulator says which pseudo-terminals it serves, so that a host program run
// through `zqk3907-sim host` knows them: a directory only this user may use, holding one Unix
// socket per served device, named after the device's number. Both ends check whom they talk to.
namespace zqk::side {

// $XDG_RUNTIME_DIR/zqk3907-sim, or $TMPDIR/zqk3907-sim-UID (/tmp without TMPDIR).
std::string DirectoryPath();

// Opens the directory, made first when create is true, and checks that it is a directory of
// this user that nobody else may use (not a planted one, not a symlink). Where another user has
// taken the name in the shared folder first, the user's is a fresh folder beside it, made when
// create is true and its name kept in ~/.zqk3907-sim-folder. Returns its descriptor, or -1 with
// the reason (the named directory's) in why.
int OpenDirectory(bool create, std::string& why);

// The entry's name for a device: "pty-MAJOR-MINOR".
std::string EntryName(dev_t device);

// True when the peer of a connected Unix socket runs as this user or as root.
bool PeerTrusted(int socket);

// Connects to the entry for device in the directory dirFd, when it is a socket of this user and
// the simulator behind it runs as this user or root. Returns the socket (non-blocking) or -1.
int Connect(int dirFd, dev_t device);

// The line settings of a host, as a message and as people read them ("9600 7E2 rtscts").
struct LineSettings {
    unsigned baud = 0;
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    bool rtscts = false;
    bool xonxoff = false;
    bool operator==(const LineSettings&) const = default;
};
std::string Describe(const LineSettings& line);

// Messages from the host's side, one a line, each answered by "ok\n":
//   line BAUD BITS PARITY STOP RTSCTS XONXOFF
//   modem RTS DTR
//   closed            (the host closed a descriptor of the port; answered once the port is
//                      free for the next host, when none is left)
// Each is answered once its news has its place among the bytes the host wrote before. The
// simulator's side says, first and whenever it changes, whether it serves the port, its lines
// on: "on\n" or "off\n"; first, after that, the path hosts open ("at PATH\n") and the port's
// line as hosts set it, in the message form above, when one has. At its end it says "gone\n"
// and waits a while for the host to hang up, which it does once it has put a port of its own
// in place of the pseudo-terminal, as a serial port stays when its instrument is off.
std::string LineMessage(const LineSettings& line);
std::string ModemMessage(bool rts, bool dtr);
inline constexpr const char* kClosedMessage = "closed\n";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kOn = "on";
inline constexpr const char* kOff = "off";
inline constexpr const char* kAt = "at";
inline constexpr const char* kGone = "gone";
// Reads a message; false for anything else.
bool ParseLine(const std::string& message, LineSettings& line);
bool ParseModem(const std::string& message, bool& rts, bool& dtr);

// A device's entry in the directory, a socket listened on while the entry lives; removed at the
// end only while it is still this one (another run may serve a device of that number since).
class Entry {
  public:
    struct Failure {
        std::string subject;
        int err = 0;
        std::string detail;
    };
    explicit Entry(dev_t device);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The listening socket (non-blocking), or -1 when the entry could not be made.
    int Listener() const { return listener_; }
    const std::optional<Failure>& Failed() const { return failed_; }

  private:
    dev_t device_;
    int dir_ = -1;
    int listener_ = -1;
    ino_t inode_ = 0;
    std::optional<Failure> failed_;
};

}  // namespace zqk::side
