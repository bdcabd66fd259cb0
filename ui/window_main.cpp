#include "window_main.hpp"

#include <QApplication>

#include <cstdio>
#include <memory>

#include "form1.hpp"
#include "options.hpp"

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
    Form1->show();
    return application.exec();
}

}  // namespace zqk
