#include "window_main.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>

#include "engine_settings.hpp"
#include "form1.hpp"
#include "options.hpp"
#include "process.hpp"

namespace zqk {

namespace {

// Where a session gives no runtime folder (su, ssh, a service), the toolkit makes one of its own
// in the temporary folder, the user's alone, and warns that it did; the warning is left out. The
// folder is not set for the whole program: the pseudo-terminals' side channels stay where
// `zqk3907-sim host`, started from the same session, looks for them.
QtMessageHandler toolkitMessages = nullptr;

void WithoutRuntimeFolderWarning(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message) {
    if (type == QtWarningMsg && message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set")) {
        return;
    }
    toolkitMessages(type, context, message);
}

}  // namespace

int RunWindow(int argc, char** argv, const ProgramOptions& options) {
    toolkitMessages = qInstallMessageHandler(WithoutRuntimeFolderWarning);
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
