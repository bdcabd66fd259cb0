#include "window_main.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine_settings.hpp"
#include "form1.hpp"
#include "options.hpp"
#include "program.hpp"

namespace zqk {

int RunWindow(int argc, char** argv, const ProgramOptions& options) {
    QApplication application(argc, argv);
    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>(options, SimulatorOptionsFor(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    // The stop signals, blocked since the start, come as a descriptor the window's loop watches,
    // and close the window as quit does: the port and the files it made go with it.
    const sigset_t stop = StopSignals();
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) {
        std::fprintf(stderr,
                     "zqk3907-sim: cannot watch for signals (%s); SIGINT, SIGTERM and SIGHUP end "
                     "the program without cleaning up\n",
                     std::strerror(errno));
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    }
    QSocketNotifier notifier(stopFd, QSocketNotifier::Read);
    notifier.setEnabled(stopFd >= 0);
    QObject::connect(&notifier, &QSocketNotifier::activated, Form1.get(), [&] {
        signalfd_siginfo taken;
        while (::read(stopFd, &taken, sizeof taken) > 0) {
        }
        Form1->close();
    });
    Form1->show();
    const int status = application.exec();
    if (stopFd >= 0) ::close(stopFd);
    return status;
}

}  // namespace zqk
