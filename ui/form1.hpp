#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app.hpp"
#include "instrument.hpp"
#include "options.hpp"
#include "simulator_bridge.hpp"

class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace zqk {

class OperatorLog;
class PortList;

// The caption of the error box: the program file's name without its folder, cut at its first
// full stop, every letter after the first in lower case.
QString ApplicationTitle(const QString& programPath);

// How far the display may fall behind the simulator before its events are dropped: the memory
// of the log entries waiting for the window, and the events queued behind them.
struct DisplayBacklog {
    std::size_t logBytes = SimulatorBridge::kMostWaitingBytes;
    // The events that carry a line take some kilobytes: a flood the window has yet to take in
    // is kept too, while memory allows.
    EventHub::Limits events{std::size_t{1} << 30};
};

// The operator window, Form1.
class TForm1 final : public QWidget {
    Q_OBJECT
  public:
    // timing paces the poll loop and the clock, for tests that cannot wait seconds. Throws
    // std::runtime_error, naming it, for a transcript or control socket that cannot be had.
    explicit TForm1(const ProgramOptions& options = {}, const Simulator::Options& timing = {},
                    const DisplayBacklog& backlog = {}, QWidget* parent = nullptr);
    ~TForm1() override;

  protected:
    // While an error box is open the window takes no input, but it may still be closed.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    // Shows what the simulator has reported since last time.
    void ShowUpdate();
    // After a clock tick that advanced the run.
    void ShowReadings(const zqk::dev& instrument);
    void ShowState(const zqk::dev& instrument);
    void ShowError(const QString& message);

  private:
    void CreateControls();
    void FormCreate(const ProgramOptions& options);
    // Where the window was designed to be, or as near as the screen allows.
    void PlaceOnScreen();

    QString title_;
    SimulatorBridge bridge_;
    // After the bridge it reports to, so that it stops first. It stands for the window's two
    // timers: its poll loop is Timer3 (on from OPEN to CLOSE) and its clock is Timer1 (on at
    // start and from OPEN to CLOSE). Gone once the window is closed.
    std::optional<App> app_;
    // What the panel's tooltip says of the options, and the poll steps that failed since the
    // panel was last refreshed.
    QString options_;
    qsizetype failedSteps_ = 0;
    int openBoxes_ = 0;
    QPointer<QMessageBox> lastBox_;

    QLabel* Label1 = nullptr;
    PortList* ComboBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    OperatorLog* Memo1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* A0 = nullptr;
    QLabel* A1 = nullptr;
    QLabel* A2 = nullptr;
    QLabel* A3 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* FR1 = nullptr;
    QLabel* FR2 = nullptr;
    QLabel* work = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* HV1 = nullptr;
    QLabel* HV2 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QLabel* K0 = nullptr;
    QLabel* K1 = nullptr;
    QLabel* K2 = nullptr;
    QLabel* K3 = nullptr;
    QLabel* K4 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QLabel* MODE = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QPushButton* Button3 = nullptr;
};

}  // namespace zqk
