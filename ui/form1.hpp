#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "event_hub.hpp"
#include "instrument.hpp"
#include "options.hpp"
#include "port_choice.hpp"

class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zqk {

// The caption of the error box: the program file's name without its folder, cut at its first
// full stop, every letter after the first in lower case.
QString ApplicationTitle(const QString& programPath);

// Carries the simulator's events, which come on a thread of their own, to the window's thread
// as signals with plain values.
class SimulatorBridge final : public QObject, public EventConsumer {
    Q_OBJECT
  public:
    void Consume(const EventBatch& batch, std::size_t dropped) override;

  signals:
    void received(const QString& line);
    void failed(const QString& message);
    void refreshed(const zqk::dev& instrument);
    void ticked(const zqk::dev& instrument);
    void noted(const QString& message);
};

// The operator window, Form1.
class TForm1 final : public QWidget {
    Q_OBJECT
  public:
    // timing paces the poll loop and the clock, for tests that cannot wait seconds. Throws
    // std::runtime_error, naming it, for a transcript or control socket that cannot be had.
    explicit TForm1(const ProgramOptions& options = {}, const Simulator::Options& timing = {},
                    QWidget* parent = nullptr);
    ~TForm1() override;

  private slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    // After a clock tick that advanced the run.
    void ShowReadings(const zqk::dev& instrument);
    void ShowState(const zqk::dev& instrument);
    void LogLine(const QString& line);
    void ShowError(const QString& message);

  private:
    void CreateControls();
    void FormCreate(const ProgramOptions& options);
    // Adds a port to the list unless it is there, shown as text, and returns its index.
    int AddPort(const QString& text, PortChoice port);

    // What each item of the port list opens, by index.
    std::vector<PortChoice> ports_;
    QString title_;
    SimulatorBridge bridge_;
    // After the bridge it reports to, so that it stops first. It stands for the window's two
    // timers: its poll loop is Timer3 (on from OPEN to CLOSE) and its clock is Timer1 (on at
    // start and from OPEN to CLOSE).
    App app_;

    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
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
