// A tray icon of one colour, for tests that look where a desktop's tray shows it: a
// StatusNotifier item where a host watches for items, else an XEmbed icon (the toolkit picks).
// Prints "shown" once the icon is handed to the tray, then runs until it is ended.
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RRGGBB\n", argv[0]);
        return 2;
    }
    const QRgb colour = 0xFF000000U | static_cast<QRgb>(std::strtoul(argv[1], nullptr, 16));
    QApplication application(argc, argv);
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor::fromRgba(colour));
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    std::printf("shown\n");
    std::fflush(stdout);
    return QApplication::exec();
}
