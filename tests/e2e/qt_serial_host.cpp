// A host program on Qt's QSerialPort, set up as for the instrument: opens PORT OPENS times, as a
// test suite does, asks for the identity on each open and prints the reply. On the second open
// it changes the speed on the open port and back, and prints the modem lines.
#include <QCoreApplication>
#include <QSerialPort>

#include <cstdio>
#include <cstdlib>

namespace {

int Fail(const QSerialPort& port, const char* what) {
    std::fprintf(stderr, "qt host: %s %s: %s\n", what, qPrintable(port.portName()),
                 qPrintable(port.errorString()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT OPENS\n", argv[0]);
        return 2;
    }
    const int opens = std::atoi(argv[2]);
    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data7);
    port.setParity(QSerialPort::EvenParity);
    port.setStopBits(QSerialPort::TwoStop);
    port.setFlowControl(QSerialPort::HardwareControl);
    for (int i = 0; i < opens; ++i) {
        if (!port.open(QIODevice::ReadWrite)) return Fail(port, "cannot open");
        if (i == 1) {
            if (!port.setBaudRate(QSerialPort::Baud19200) ||
                !port.setBaudRate(QSerialPort::Baud9600))
                return Fail(port, "cannot change the speed of");
            const auto lines = port.pinoutSignals();
            std::printf("cts %d dsr %d dcd %d\n", lines.testFlag(QSerialPort::ClearToSendSignal),
                        lines.testFlag(QSerialPort::DataSetReadySignal),
                        lines.testFlag(QSerialPort::DataCarrierDetectSignal));
        }
        port.write("n\n");
        if (!port.waitForBytesWritten(10000)) return Fail(port, "cannot write to");
        QByteArray reply;
        while (!reply.endsWith("\r\n")) {
            if (!port.waitForReadyRead(10000)) return Fail(port, "no reply from");
            reply += port.readAll();
        }
        reply.chop(2);
        std::printf("%s\n", reply.constData());
        std::fflush(stdout);
        port.close();
    }
    return 0;
}
