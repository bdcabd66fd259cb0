#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host_end.hpp"

namespace zqk::test {

constexpr int kTimeoutMs = 10000;

// The host's end of the line for a test of the window, which must never block its event loop:
// what came is taken without waiting, and failures are the test's, not exceptions.
class Host {
  public:
    explicit Host(const QString& path) {
        try {
            end_.emplace(QFile::encodeName(path).toStdString());
        } catch (const std::system_error&) {
            // IsOpen says so.
        }
    }

    bool IsOpen() const { return end_.has_value(); }
    void Send(std::string_view line) {
        QVERIFY(IsOpen());
        try {
            end_->Write(std::string(line) + "\n");
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }
    // Waits for the next line the instrument sends, without letting the window's loop run: for
    // a test of a window that does not keep up.
    QByteArray AwaitLine() {
        if (!end_) return {};
        const std::string line = end_->ReadLine();
        return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
    }
    // Everything received so far.
    const QByteArray& Received() {
        if (end_) {
            const std::string got = end_->ReadAvailable();
            received_.append(got.data(), static_cast<qsizetype>(got.size()));
        }
        return received_;
    }

  private:
    std::optional<HostEnd> end_;
    QByteArray received_;
};

}  // namespace zqk::test
