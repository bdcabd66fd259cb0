#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

#include <string>
#include <string_view>

namespace zqk::test {

constexpr int kTimeoutMs = 10000;

// The host's end of the line: the slave of a pseudo-terminal, raw, read without waiting.
class Host {
  public:
    explicit Host(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios tio{};
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Send(std::string_view line) {
        std::string bytes = std::string(line) + "\n";
        QVERIFY(::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    }
    // Everything received so far.
    const QByteArray& Received() {
        char chunk[256];
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) received_.append(chunk, n);
        return received_;
    }

  private:
    int fd_;
    QByteArray received_;
};

}  // namespace zqk::test
