#include "framework/streaming/MirrorReaders.h"

namespace vt {

MirrorReaders::MirrorReaders(std::shared_ptr<DriveMirror> mirror, std::size_t count, FailureLog failureLog)
    : main_(std::move(mirror)), file_(main_->file()), count_(count), failureLog_(std::move(failureLog)) {}

void MirrorReaders::logFailure(const SQLiteDB::DBError& error) const noexcept {
    if (!failureLog_) return;
    try {
        failureLog_(std::string("couldn't read the drive's database: ") + error.what());
    } catch (...) {
        // The failure still reaches the caller; only its line is lost.
    }
}

MirrorReaders::Lease::Lease(MirrorReaders& owner) : owner_(owner), mirror_(owner.main_.get()) {
    {
        std::lock_guard<std::mutex> guard(owner.mutex_);
        for (std::size_t i = 0; i < owner.readers_.size(); ++i) {
            if (!owner.busy_[i] && owner.readers_[i]) {
                owner.busy_[i] = true;
                mirror_ = owner.readers_[i].get();
                slot_ = i;
                pooled_ = true;
                return;
            }
        }
        if (owner.openFailed_ || owner.file_.empty() || owner.readers_.size() >= owner.count_) return;
        // The slot is reserved now and filled once the connection is open, outside the lock.
        owner.readers_.push_back(nullptr);
        owner.busy_.push_back(true);
        slot_ = owner.readers_.size() - 1;
    }
    std::unique_ptr<DriveMirror> opened;
    try {
        // The schema script only creates what is missing, so opening writes nothing.
        opened = std::make_unique<DriveMirror>(owner.file_);
    } catch (const std::exception&) {
        opened.reset();
    }
    std::lock_guard<std::mutex> guard(owner.mutex_);
    if (!opened) {
        owner.openFailed_ = true;  // the reserved slot stays empty and is never handed out
        return;
    }
    mirror_ = opened.get();
    owner.readers_[slot_] = std::move(opened);
    pooled_ = true;
}

MirrorReaders::Lease::~Lease() {
    if (!pooled_) return;
    std::lock_guard<std::mutex> guard(owner_.mutex_);
    owner_.busy_[slot_] = false;
}

}  // namespace vt
