#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <string>
#include <string_view>
#include <vector>

#include "form1.hpp"
#include "operator_log.hpp"
#include "options.hpp"
#include "pty_host.hpp"

// What the window tests share: finding controls by their designer names, reading what the
// operator sees, and the window on a pseudo-terminal of its own with a host on it.
namespace zqk::test {

template <typename Control>
Control* Find(const QWidget& form, const char* name) {
    auto* control = form.findChild<Control*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
}

inline QString TextOf(const QWidget& form, const char* name) {
    return Find<QLabel>(form, name)->text();
}

inline QColor PanelColour(const QWidget& form) {
    return Find<QLabel>(form, "work")->palette().color(QPalette::Window);
}

inline QStringList LogLines(const QWidget& form) {
    return Find<QPlainTextEdit>(form, "Memo1")->toPlainText().split(QLatin1Char('\n'));
}

// The newest error box the window has open, or null.
inline QMessageBox* ErrorBox(const QWidget& form) {
    QMessageBox* newest = nullptr;
    for (QMessageBox* box : form.findChildren<QMessageBox*>()) {
        if (box->isVisible()) newest = box;
    }
    return newest;
}

// Closes the box as the operator would, and waits until it is gone.
inline bool CloseBox(QMessageBox* box) {
    QPointer<QMessageBox> watched(box);
    box->button(QMessageBox::Ok)->click();
    return QTest::qWaitFor([&] { return watched.isNull(); }, kTimeoutMs);
}

inline zqk::ProgramOptions Options(const QStringList& args) {
    std::vector<std::string> words;
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<std::string_view> views(words.begin(), words.end());
    return zqk::ParseOptions(views);
}

const QColor clRed(255, 0, 0);
const QColor clGreen(0, 128, 0);
const QByteArray kTestFrame("\x01\x25\x20\x5A\x31\x05\x30\x30\x3D\x35\x03");

// The window on a pseudo-terminal of its own, selected at start, and a host on its slave (or
// on the link that args name).
struct PtyWindow {
    explicit PtyWindow(const zqk::Simulator::Options& timing = {},
                       const zqk::DisplayBacklog& backlog = {}, const QStringList& args = {"--pty"})
        : form(Options(args), timing, backlog),
          host(Find<QComboBox>(form, "ComboBox1")->currentText()) {
        form.show();
    }

    // Presses OPEN and waits for the first refresh.
    bool Open() {
        Find<QPushButton>(form, "Button1")->click();
        return QTest::qWaitFor([&] { return TextOf(form, "A0") == "A0 = "; }, kTimeoutMs);
    }
    QString Text(const char* name) const { return TextOf(form, name); }
    // Sends a line that the window answers with an error box; the new box, or null.
    QMessageBox* BoxFor(std::string_view line) {
        QMessageBox* before = ErrorBox(form);
        host.Send(line);
        const bool came = QTest::qWaitFor([&] { return ErrorBox(form) != before; }, kTimeoutMs);
        return came ? ErrorBox(form) : nullptr;
    }

    zqk::TForm1 form;
    Host host;
};

}  // namespace zqk::test
