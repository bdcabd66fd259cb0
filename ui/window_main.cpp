#include "window_main.hpp"

#include <pwd.h>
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
#include "process.hpp"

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
    // The stop requests, held since the start, come as a descriptor the window's loop watches,
    // and close the window as quit does: the port and the files it made go with it.
    StopRequestWatch stop;
    QSocketNotifier notifier(stop.Fd(), QSocketNotifier::Read);
    notifier.setEnabled(stop.Fd() >= 0);
    QObject::connect(&notifier, &QSocketNotifier::activated, Form1.get(), [&] {
        stop.Take();
        Form1->close();
    });
    Form1->show();
    return application.exec();
}

}  // namespace zqk
