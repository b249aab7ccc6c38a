// Benchmark client: our remote desktop control alone in a window, connected to host:port.
//   bench_rdp_client HOST PORT USER SECONDS WIDTH HEIGHT [tls]   (password in $QM_BENCH_RDP_PASSWORD)
// "tls": log on over TLS without NLA (a server that offers no NLA).
// SECONDS 0: leave at the first frame; else stay connected that long. Prints first_frame_ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

#include "platform/rdp/MsRdpClient.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 7) return 2;
    qm::TMsRdpClient client;
    client.setWindowFlag(Qt::FramelessWindowHint);
    client.setGeometry(0, 0, QString::fromLocal8Bit(argv[5]).toInt(),
                       QString::fromLocal8Bit(argv[6]).toInt());
    client.Server = QString::fromLocal8Bit(argv[1]);
    client.AdvancedSettings.RDPPort = QString::fromLocal8Bit(argv[2]).toInt();
    client.UserName = QString::fromLocal8Bit(argv[3]);
    client.AdvancedSettings.ClearTextPassword = qEnvironmentVariable("QM_BENCH_RDP_PASSWORD");
    client.AdvancedSettings.EnableCredSspSupport = !(argc > 7 && qstrcmp(argv[7], "tls") == 0);
    client.AdvancedSettings.AuthenticationLevel = 0;  // the bench server's certificate is self-signed
    const int seconds = QString::fromLocal8Bit(argv[4]).toInt();
    client.show();
    QElapsedTimer clock;
    bool first = true;
    QObject::connect(&client, &qm::TMsRdpClient::FrameChanged, [&] {
        if (!first) return;
        first = false;
        std::printf("first_frame_ms=%lld\n", static_cast<long long>(clock.elapsed()));
        std::fflush(stdout);
        if (seconds == 0) QTimer::singleShot(0, &app, &QApplication::quit);
    });
    QObject::connect(&client, &qm::TMsRdpClient::OnDisconnected, [&](int32_t reason) {
        std::printf("disconnected=%d\n", reason);
        app.exit(1);
    });
    clock.start();
    client.Connect();
    if (seconds > 0) QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    return app.exec();
}
