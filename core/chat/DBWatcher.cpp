#include "core/chat/DBWatcher.h"

#include "core/base/Bundle.h"
#include "core/base/MainThread.h"
#include "core/base/OneShotTimer.h"
#include "core/base/Paths.h"
#include "platform/FileEventSource.h"

#include <QObject>
#include <QThread>

#include <vector>

namespace quorvel {

namespace fs = std::filesystem;
using platform::FileEventSource;

namespace {

fs::path walPath(const fs::path& database) {
    fs::path wal = database;
    wal += "-wal";
    return wal;
}

QString threadName() {
    const auto& bundle = mainBundle();
    return QString::fromStdString((bundle ? bundle->identifier : std::string("quorvel")) + ".dbwatch");
}

}  // namespace

// Lives on the watcher's thread; every member is touched only there.
class DBWatcher::Worker : public QObject {
public:
    Worker(fs::path container, fs::path database, const TimerFactory& timers)
        : container_(std::move(container)),
          database_(std::move(database)),
          wal_(walPath(database_)),
          pendingNotify_(timers(this, [this] { notify(); })),
          rearmDatabase_(timers(this, [this] { armDatabase(); })),
          rearmWal_(timers(this, [this] { armWal(); })) {}

    void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

    void start(std::chrono::milliseconds debounce, std::chrono::milliseconds rearmDelay, std::shared_ptr<const bool> live) {
        debounce_ = debounce;
        rearmDelay_ = rearmDelay;
        live_ = std::move(live);
        armDirectory();
        armDatabase();
        armWal();
    }

    // Pending re-arms are cancelled too: a file watched again after stop() would notify.
    void stop() {
        pendingNotify_->stop();
        rearmDatabase_->stop();
        rearmWal_->stop();
        dirSource_.reset();
        walSource_.reset();
        dbSource_.reset();
    }

private:
    void armDirectory() {
        dirSource_ = FileEventSource::watch(container_, platform::fileWritten | platform::fileRenamed,
                                            [this](unsigned) { onDirectoryEvent(); });
    }

    void armDatabase() { dbSource_ = watchFile(database_, dbSource_, *rearmDatabase_); }

    void armWal() { walSource_ = watchFile(wal_, walSource_, *rearmWal_); }

    // A deleted or replaced file is dropped and looked for again at its path a little later, when
    // the file that replaces it is likely to exist.
    std::unique_ptr<FileEventSource> watchFile(const fs::path& path, std::unique_ptr<FileEventSource>& field,
                                               OneShotTimer& rearm) {
        field.reset();
        return FileEventSource::watch(path, platform::fileWritten | platform::fileRenamed | platform::fileRemoved,
                                      [this, &field, &rearm](unsigned events) {
                                          if (events & (platform::fileRenamed | platform::fileRemoved)) {
                                              field.reset();
                                              rearm.start(rearmDelay_);
                                          }
                                          scheduleNotification();
                                      });
    }

    // The folder changes when WhatsApp creates its files, so a file that was missing may exist now.
    void onDirectoryEvent() {
        if (!walSource_) armWal();
        if (!dbSource_) armDatabase();
        scheduleNotification();
    }

    void scheduleNotification() { pendingNotify_->start(debounce_); }

    // Read on the main thread only, where stop() clears it: a notification already queued when
    // the watcher stops or goes is dropped there.
    void notify() {
        postToMain([observers = observers_, live = live_] {
            if (!live || !*live) return;
            for (const auto& observer : observers) observer();
        });
    }

    const fs::path container_;
    const fs::path database_;
    const fs::path wal_;
    std::chrono::milliseconds debounce_{};
    std::chrono::milliseconds rearmDelay_{};
    std::unique_ptr<FileEventSource> dirSource_;
    std::unique_ptr<FileEventSource> walSource_;
    std::unique_ptr<FileEventSource> dbSource_;
    std::unique_ptr<OneShotTimer> pendingNotify_;
    std::unique_ptr<OneShotTimer> rearmDatabase_;
    std::unique_ptr<OneShotTimer> rearmWal_;
    std::vector<std::function<void()>> observers_;
    std::shared_ptr<const bool> live_;
};

DBWatcher::DBWatcher() : DBWatcher(Paths::waContainer(), Paths::chatDB()) {}

DBWatcher::DBWatcher(fs::path container, fs::path database, const TimerFactory& timers)
    : thread_(std::make_unique<QThread>()), worker_(new Worker(std::move(container), std::move(database), timers)) {
    thread_->setObjectName(threadName());
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start(QThread::LowPriority);
}

// Work still queued for the thread is dropped with the worker.
DBWatcher::~DBWatcher() {
    if (live_) *live_ = false;
    thread_->quit();
    thread_->wait();
}

void DBWatcher::addObserver(std::function<void()> observer) {
    QMetaObject::invokeMethod(
        worker_, [worker = worker_, observer = std::move(observer)]() mutable { worker->addObserver(std::move(observer)); },
        Qt::QueuedConnection);
}

// Waits until the files are watched, so that a write right after start() is seen.
void DBWatcher::start() {
    if (live_) *live_ = false;
    live_ = std::make_shared<bool>(true);
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, debounce = debounce, rearmDelay = rearmDelay, live = std::shared_ptr<const bool>(live_)] {
            worker->start(debounce, rearmDelay, live);
        },
        Qt::BlockingQueuedConnection);
}

void DBWatcher::stop() {
    if (live_) *live_ = false;
    QMetaObject::invokeMethod(worker_, [worker = worker_] { worker->stop(); }, Qt::BlockingQueuedConnection);
}

}  // namespace quorvel
