#include "window_main.hpp"

#include <pthread.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine_settings.hpp"
#include "form1.hpp"
#include "options.hpp"
#include "program.hpp"

namespace zqk {

namespace {

// Where a session gives no runtime folder (su, ssh, a service), the toolkit warns and makes
// one of its own, in the temporary folder and the user's alone; the program makes that same
// folder first, quietly, and leaves the rest to the toolkit when it cannot.
void EnsureRuntimeFolder() {
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') return;
    const char* temporary = std::getenv("TMPDIR");
    const passwd* user = getpwuid(getuid());
    if (user == nullptr) return;
    const std::string folder =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/runtime-" +
        user->pw_name;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat made {};
    if (lstat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != getuid() ||
        (made.st_mode & 0777) != 0700) {
        return;
    }
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace

int RunWindow(int argc, char** argv, const ProgramOptions& options) {
    EnsureRuntimeFolder();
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
