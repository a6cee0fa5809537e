// SPDX-License-Identifier: MIT
// qt_dialog: a window whose Start button checksums generated files on Qt's
// thread pool, shown in a QProgressDialog with a working Cancel button.
//
//   qt_dialog                      the window; Start as often as you like
//   qt_dialog --once               starts at once, quits at the end: exit 0
//                                  if the work completed, 2 if cancelled
//   qt_dialog --once --cancel-at F presses Cancel once the dialog passes F
//             [--cancel-by code]   or calls the dialog's cancel() slot then
#include <QtCore/QCommandLineParser>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/qt.hpp"

namespace progress = ostd::progress;

namespace {

constexpr int kFiles = 120;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr std::size_t kChunk = 64 << 10;

// The work, as any tracked operation is written: it knows nothing of Qt.
// Each "file" is generated and hashed (FNV-1a) a chunk at a time.
std::uint64_t checksumFiles() {
    return progress::twoPass("checksumming", [](progress::TrackerScope &block) -> std::uint64_t {
        if (block.estimateOnly()) {
            block.reportEstimate(static_cast<double>(kFiles) * kFileBytes);
            return 0;
        }
        std::uint64_t hash = 1469598103934665603ull;
        std::vector<unsigned char> chunk(kChunk);
        for (int file = 0; file < kFiles; ++file) {
            const std::string name = "file-" + std::to_string(file) + ".bin";
            progress::LabelScope label{name};
            for (std::size_t done = 0; done < kFileBytes; done += kChunk) {
                for (std::size_t i = 0; i < kChunk; ++i)
                    chunk[i] = static_cast<unsigned char>((file * 31 + done + i) & 0xff);
                for (unsigned char byte : chunk)
                    hash = (hash ^ byte) * 1099511628211ull;
                block.reportWork(static_cast<double>(kChunk)); // a Cancel comes back here
            }
        }
        return hash;
    });
}

} // namespace

int main(int argc, char **argv) {
    QApplication application{argc, argv};
    QCommandLineParser options;
    options.addHelpOption();
    const QCommandLineOption once{"once", "Start at once and quit at the end."};
    const QCommandLineOption cancelAt{"cancel-at", "Press Cancel once the work passes <fraction>.", "fraction"};
    const QCommandLineOption cancelBy{"cancel-by", "How Cancel is given: button (the default) or code.", "how",
                                      "button"};
    options.addOption(once);
    options.addOption(cancelAt);
    options.addOption(cancelBy);
    options.process(application);
    const bool runOnce = options.isSet(once);
    const float cancelFraction = options.isSet(cancelAt) ? options.value(cancelAt).toFloat() : 2.0f;
    const bool cancelByCode = options.value(cancelBy) == "code";

    QWidget window;
    window.setWindowTitle("ostd_progress and Qt");
    auto *layout = new QVBoxLayout(&window);
    auto *start = new QPushButton("Start", &window);
    auto *status = new QLabel("Press Start to checksum the files.", &window);
    layout->addWidget(start);
    layout->addWidget(status);

    progress::qt::Bridge bridge;
    QFuture<std::uint64_t> work;
    QPointer<QProgressDialog> dialog;

    // One handler for every run: the end of the work, and the test's Cancel.
    bridge.onChange(&window, [&](const progress::UiSnapshot &shown) {
        if (dialog != nullptr && !dialog->wasCanceled() && shown.value() >= cancelFraction) {
            if (cancelByCode) {
                dialog->cancel(); // a slot other code may call: it emits nothing
            } else if (auto *button = dialog->findChild<QPushButton *>()) {
                button->click();
            }
        }
        if (!shown.ended()) return;
        start->setEnabled(true);
        if (dialog != nullptr) dialog->deleteLater();
        const bool completed = shown.state() == progress::UiState::completed;
        // result() waits for what little the work does after its end notification.
        status->setText(completed ? QString("Completed: checksum %1").arg(work.result(), 16, 16, QChar('0'))
                                  : QString("Stopped: %1").arg(progress::toString(shown.state()).data()));
        std::printf("%s\n", status->text().toUtf8().constData());
        if (runOnce) application.exit(completed ? 0 : 2);
    });

    QObject::connect(start, &QPushButton::clicked, &window, [&] {
        start->setEnabled(false);
        bridge.reset(); // the last run's Cancel is withdrawn: that run has ended
        dialog = new QProgressDialog("Starting", "Cancel", 0, 1000, &window);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setMinimumDuration(runOnce ? 0 : 400);
        bridge.attach(dialog);
        work = bridge.run([] { return checksumFiles(); });
    });

    window.show();
    if (runOnce) QTimer::singleShot(0, start, &QPushButton::click);
    return application.exec();
}
