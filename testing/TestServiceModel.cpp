// The model: the service's state and rules (tree, contents, uploads, account), without HTTP.
// Route handlers and tests reach it through the same helpers, under mutex_.

#include <openssl/evp.h>

#include <algorithm>

#include "platform/tasks/Clock.h"
#include "testing/TestService.h"

namespace vt::testing {

namespace {

// Writes two digits per byte, high half first, so the byte 0xA7 becomes "a7" and the output is
// twice as long as the input.
std::string hex(const unsigned char* data, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace

// The size is read before the bytes are moved away. Empty input adds no segment, which keeps the
// rule that forEach relies on: a stored segment has at least one byte.
StoredContent::StoredContent(std::string bytes) {
    size_ = bytes.size();
    if (size_ != 0) {
        starts_.push_back(0);
        segments_.push_back(std::make_shared<const std::string>(std::move(bytes)));
    }
}

// Takes over the shared segments without copying their bytes. Null and empty ones are dropped so
// that starts_ rises strictly: segments of 5, 0 and 3 bytes give starts_ {0, 5} and a size of 8.
StoredContent::StoredContent(std::vector<std::shared_ptr<const std::string>> segments) {
    for (auto& segment : segments) {
        if (!segment || segment->empty()) continue;
        starts_.push_back(size_);
        size_ += segment->size();
        segments_.push_back(std::move(segment));
    }
}

// Hands the range to the callback in order, one call per segment touched, without joining the
// bytes. The result is false for a range outside the content, or as soon as the callback returns
// false; pieces written before that stay written.
bool StoredContent::forEach(std::uint64_t offset, std::uint64_t length, const std::function<bool(const char*, std::size_t)>& write) const {
    // Comparing with size_ - offset, after offset is known to fit, avoids the overflow that offset
    // + length could cause.
    if (offset > size_ || length > size_ - offset) return false;
    // Must come before the lookup: for empty content starts_ is empty, and the index below would
    // wrap around from zero.
    if (length == 0) return true;
    // Finds the first segment that starts after the offset; the one before it holds the offset.
    // With starts_ {0, 5} and size 8, offset 3 and length 4 begin in segment 0 and take 2 bytes
    // there, then 2 bytes from segment 1.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t index = static_cast<std::size_t>(std::distance(starts_.begin(), it)) - 1;
    std::uint64_t remaining = length;
    std::uint64_t position = offset;
    while (remaining > 0 && index < segments_.size()) {
        const std::string& segment = *segments_[index];
        const std::uint64_t within = position - starts_[index];
        const std::uint64_t take = std::min<std::uint64_t>(remaining, segment.size() - within);
        if (!write(segment.data() + within, static_cast<std::size_t>(take))) return false;
        remaining -= take;
        position += take;
        ++index;
    }
    return remaining == 0;
}

// An out-of-range request gives an empty string, just as a zero length does, so a caller who must
// tell them apart has to check the size first. The range is tested here as well as in forEach so
// that a wild length never reaches reserve.
std::string StoredContent::read(std::uint64_t offset, std::uint64_t length) const {
    std::string out;
    if (offset > size_ || length > size_ - offset) return out;
    out.reserve(static_cast<std::size_t>(length));
    forEach(offset, length, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

// Parts are numbered from 1 and all but the last have the full partSize. With encSize 25, partSize
// 10 and partCount 3 the lengths are 10, 10 and 5. A number outside 1 to partCount gives 0.
std::int64_t UploadState::partLength(std::int64_t n) const {
    if (n < 1 || n > partCount || partSize <= 0) return 0;
    const std::int64_t start = (n - 1) * partSize;
    return std::min(partSize, encSize - start);
}

// ---- switches ----

void TestService::setDirectUploads(bool offered) {
    std::lock_guard<std::mutex> lock(mutex_);
    directUploads_ = offered;
}

void TestService::setDirectReads(bool offered) {
    std::lock_guard<std::mutex> lock(mutex_);
    directReads_ = offered;
}

void TestService::setNamesCheckedAtUploadStart(bool checked) {
    std::lock_guard<std::mutex> lock(mutex_);
    namesCheckedAtUploadStart_ = checked;
}

void TestService::setPiecesPerPart(std::int64_t pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least one piece per part, so zero or a negative argument counts as 1.
    piecesPerPart_ = std::max<std::int64_t>(1, pieces);
}

void TestService::expireSessionsAtTheirFirstPart(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionsToExpire_ = std::max(0, count);
}

void TestService::setSignedURLLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    urlLifetime_ = lifetime;
}

// ---- model helpers ----

std::string TestService::newId(std::string_view prefix) {
    static const char* digits = "0123456789abcdef";
    // This lock is separate from mutex_, which is not recursive, so ids can be made both with
    // mutex_ held, as in addFile, and without it, as in addDevice.
    std::lock_guard<std::mutex> lock(randomMutex_);  // the generator is shared by every request thread
    std::string out(prefix);
    std::uint64_t value = random_();
    // Turns 64 random bits into 16 hex digits, lowest four bits first. The order doesn't matter,
    // since the id is not read back as a number.
    for (int i = 0; i < 16; ++i) {
        out.push_back(digits[value & 15]);
        value >>= 4;
    }
    return out;
}

std::int64_t TestService::nowMs() const { return Clock::nowMs(); }

// Each started piece adds 16 bytes. If pieceSize were 100, a size of 250 would round up to 3
// pieces and give 250 + 48 = 298. Empty content stays at 0 and has no pieces.
std::int64_t TestService::encryptedSize(std::int64_t size) {
    if (size <= 0) return 0;
    const std::int64_t pieces = (size + pieceSize - 1) / pieceSize;
    return size + 16 * pieces;
}

// Nodes in the trash are accepted here, but purged ones count as missing although they still have
// an entry in nodes_. The result refers to the stored node, so a caller who changes it must hold
// mutex_ and call touchLocked afterwards.
RemoteNode& TestService::requireNodeLocked(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.purged) throw ServiceError(404, "not_found", "That item doesn't exist.");
    return it->second;
}

// Stricter than requireNodeLocked: the node must also be live. A dead or unknown id gives 404,
// while a live item of another type gives 400.
RemoteNode& TestService::requireLiveFolderLocked(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !isLive(it->second)) throw ServiceError(404, "not_found", "That folder doesn't exist.");
    if (!it->second.isFolder()) throw ServiceError(400, "not_a_folder", "That item is not a folder.");
    return it->second;
}

std::optional<std::string> TestService::nameTakenLocked(const std::string& parentId, const std::string& nameTag,
                                                        const std::string& exceptId) const {
    // liveNames_ is sorted by parent, tag and id, so searching with an empty id lands on the first
    // entry for this parent and tag. The loop ends when either of them changes.
    for (auto it = liveNames_.lower_bound(NameKey{parentId, nameTag, std::string()});
         it != liveNames_.end() && std::get<0>(*it) == parentId && std::get<1>(*it) == nameTag; ++it) {
        // Skipping exceptId lets a node keep its own name when it is renamed or moved.
        if (std::get<2>(*it) != exceptId) return std::get<2>(*it);
    }
    return std::nullopt;
}

// The id of the item in the way travels with the 409, and Reply::error passes it on as
// "existingId".
void TestService::checkNameFreeLocked(const std::string& parentId, const std::string& nameTag, const std::string& exceptId) const {
    if (auto existing = nameTakenLocked(parentId, nameTag, exceptId)) {
        throw ServiceError(409, "conflict", "An item with that name already exists.", *existing);
    }
}

// Walks up the parents from id. A node counts as inside itself, so a move of A into A/B visits B,
// then A, and returns true.
bool TestService::isInsideLocked(const std::string& id, const std::string& ancestorId) const {
    std::string current = id;
    // The step limit ends the walk even if the parent links form a loop: a chain without one can't
    // be longer than the number of nodes.
    for (std::size_t guard = 0; guard <= nodes_.size(); ++guard) {
        if (current == ancestorId) return true;
        auto it = nodes_.find(current);
        if (it == nodes_.end() || !it->second.parentId) return false;
        current = *it->second.parentId;
    }
    return false;
}

// Gives a node its place in nodes_, in its parent's child set and, through touchLocked, in the
// feed and its indexes. Parent and name are not checked here, so callers do that first.
RemoteNode& TestService::insertNodeLocked(RemoteNode node) {
    // The id is copied because the node is moved from in the next step and the id is needed again
    // for children_.
    const std::string id = node.id;
    auto [it, inserted] = nodes_.emplace(id, std::move(node));
    // emplace leaves an existing entry alone, so a duplicate id is refused without changing the
    // node that has it.
    if (!inserted) throw ServiceError(409, "conflict", "That id is already in use.");
    if (it->second.parentId) children_[*it->second.parentId].insert(id);
    it->second.seq = 0;  // not yet in the feed
    touchLocked(it->second);
    return it->second;
}

// Call this after each change to a node, with mutex_ held. It moves the node to a new sequence
// number and brings names, content counts, used bytes and trash up to date. By then the node has
// its new values, so the old ones are undone from what its FeedEntry recorded. With seq_ at 12, a
// node at 7 leaves entry 7 and gets entry 13.
void TestService::touchLocked(RemoteNode& node) {
    // Out of the indexes as the node was at its previous change...
    if (auto old = bySeq_.find(node.seq); node.seq != 0 && old != bySeq_.end()) {
        const FeedEntry& entry = old->second;
        if (entry.liveName) liveNames_.erase(*entry.liveName);
        // A count that reaches zero is erased, so an entry in contentUses_ means that the content
        // is in use. For unchanged content the count may vanish here and be made again below; the
        // bytes in contents_ are not affected, because only dropContentIfUnusedLocked removes
        // them.
        if (entry.contentUse && --entry.contentUse->second == 0) contentUses_.erase(contentUses_.find(entry.contentUse->first));
        usedBytes_ -= entry.usedBytes;
        trash_.erase(old->first);
        bySeq_.erase(old);
    }
    // ...and back in as it is now.
    node.seq = ++seq_;
    FeedEntry entry;
    entry.node = &node;
    // Only live nodes with a parent reserve a name, so trashing an item frees its name for another
    // one.
    if (isLive(node) && node.parentId) entry.liveName = liveNames_.emplace(*node.parentId, node.nameTag, node.id).first;
    // Trashed nodes still hold their content and still count towards the used bytes. Purging is
    // what releases both.
    if (!node.purged) {
        if (node.contentId) {
            entry.contentUse = &*contentUses_.try_emplace(*node.contentId, 0).first;
            ++entry.contentUse->second;
        }
        if (!node.isFolder()) entry.usedBytes = node.size;
        if (node.deletedAt) trash_.emplace(node.seq, &node);
    }
    usedBytes_ += entry.usedBytes;
    bySeq_.emplace(node.seq, entry);
}

// Updates the parent link and both child sets, but not the feed or the name index. The caller must
// follow it with touchLocked.
void TestService::reparentLocked(RemoteNode& node, const std::string& parentId) {
    if (node.parentId) children_[*node.parentId].erase(node.id);
    node.parentId = parentId;
    children_[parentId].insert(node.id);
}

// Returns a copy of the ids, so the recursive walks below don't hold iterators into children_.
std::vector<std::string> TestService::childrenLocked(const std::string& id) const {
    auto it = children_.find(id);
    if (it == children_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// The whole subtree gets the same time, which is how restoreLocked later recognises what was
// trashed together. The id must exist, since at() throws otherwise.
void TestService::trashLocked(const std::string& id, std::int64_t when) {
    RemoteNode& node = nodes_.at(id);
    // The walk also stops here, so nothing below an item that was already in the trash is visited.
    if (node.purged || node.deletedAt) return;  // already in the trash keeps its own time
    node.deletedAt = when;
    touchLocked(node);
    for (const auto& child : childrenLocked(id)) trashLocked(child, when);
}

// Brings back the node and the descendants that share its deletion time. If a file was trashed at
// 100 and its folder at 200, restoring the folder leaves the file in the trash. A node that is not
// in the trash is left as it is.
void TestService::restoreLocked(const std::string& id) {
    RemoteNode& node = nodes_.at(id);
    if (node.purged || !node.deletedAt) return;
    // Copied first, because the loop begins with this same node and clears its deletedAt.
    const std::int64_t when = *node.deletedAt;
    std::vector<std::string> pending{id};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        RemoteNode& n = nodes_.at(current);
        // Only what went to the trash together with this node comes back with it.
        if (n.purged || !n.deletedAt || *n.deletedAt != when) continue;
        n.deletedAt.reset();
        touchLocked(n);
        for (const auto& child : childrenLocked(current)) pending.push_back(child);
    }
}

// The node stays in nodes_ as a purged record with a new sequence number, so the feed can still
// show that it is gone. Its children are purged the same way, whenever they were trashed.
void TestService::purgeLocked(const std::string& id) {
    RemoteNode& node = nodes_.at(id);
    if (node.purged) return;
    node.purged = true;
    // A live node that is purged directly also gets a deletion time; one from the trash keeps the
    // time it had.
    if (!node.deletedAt) node.deletedAt = nowMs();
    touchLocked(node);
    // This has to follow touchLocked, which takes the purged node out of the content's use count.
    // Before that the content would still look used and would be kept.
    if (node.contentId) dropContentIfUnusedLocked(*node.contentId);
    for (const auto& child : childrenLocked(id)) purgeLocked(child);
}

// Several nodes may share one content id, so the bytes go only when no count is left for it.
void TestService::dropContentIfUnusedLocked(const std::string& contentId) {
    if (!contentUses_.count(contentId)) contents_.erase(contentId);
}

// Hashes the secret, the path and the expiry time with SHA-256 and returns 64 hex digits. The
// expiry is part of the text, so a link whose "expires" value is altered no longer matches.
// checkSignature in the router repeats the same calculation.
std::string TestService::signPath(const std::string& path, std::int64_t expiresAt) const {
    const std::string text = secret_ + "|" + path + "|" + std::to_string(expiresAt);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

// ---- the tree, driven by tests ----

namespace {
// Tests call the model without the router, which would turn a ServiceError into a reply. Here it
// becomes a runtime_error whose text includes the error code.
template <typename F>
auto asTest(F f) {
    try {
        return f();
    } catch (const ServiceError& error) {
        throw std::runtime_error(std::string("test service: ") + error.code + ": " + error.what());
    }
}
}  // namespace

std::optional<RemoteNode> TestService::node(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(id);
    // Purged nodes are returned as well, unlike in requireNodeLocked, so a test can look at what a
    // purge left behind.
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::vector<RemoteNode> TestService::nodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RemoteNode> out;
    out.reserve(bySeq_.size());
    // touchLocked removes a node's old entry before adding the new one, so each node appears once,
    // purged ones included.
    for (const auto& [seq, entry] : bySeq_) out.push_back(*entry.node);
    return out;
}

std::int64_t TestService::latestSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

// Fills in what files and folders have in common. The node is not stored yet: the caller adds any
// content fields and passes it to insertNodeLocked, which also refuses an id that is taken.
RemoteNode TestService::freshNodeLocked(const std::string& parentId, const char* type, const std::string& nameEnc,
                                        const std::string& nameTag, const std::optional<std::string>& id) {
    RemoteNode node;
    node.id = id ? *id : newId("n-");
    node.parentId = parentId;
    node.type = type;
    node.nameEnc = nameEnc;
    node.nameTag = nameTag;
    node.pieceSize = pieceSize;
    node.version = 1;
    // One clock reading serves both fields, so a new node has equal times.
    node.mtime = node.ctime = nowMs();
    return node;
}

RemoteNode TestService::addFolder(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag,
                                  std::optional<std::string> id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireLiveFolderLocked(parentId);
        checkNameFreeLocked(parentId, nameTag, "");
        return insertNodeLocked(freshNodeLocked(parentId, "folder", nameEnc, nameTag, id));
    });
}

RemoteNode TestService::addFile(const std::string& parentId, const std::string& nameEnc, const std::string& nameTag, std::string encrypted,
                                std::int64_t size, std::string wrappedKey, std::optional<std::string> id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireLiveFolderLocked(parentId);
        checkNameFreeLocked(parentId, nameTag, "");
        RemoteNode node = freshNodeLocked(parentId, "file", nameEnc, nameTag, id);
        node.size = size;
        // Measured before the bytes are moved into contents_ below. The plain size, in contrast,
        // is taken as the caller gives it.
        node.encSize = static_cast<std::int64_t>(encrypted.size());
        node.contentId = newId("c-");
        node.wrappedKey = std::move(wrappedKey);
        contents_[*node.contentId] = StoredContent(std::move(encrypted));
        return insertNodeLocked(std::move(node));
    });
}

RemoteNode TestService::renameNode(const std::string& id, const std::string& nameEnc, const std::string& nameTag) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        // Only live nodes compete for names, so an item in the trash can be renamed without this
        // check.
        if (node.parentId && isLive(node)) checkNameFreeLocked(*node.parentId, nameTag, id);
        node.nameEnc = nameEnc;
        node.nameTag = nameTag;
        touchLocked(node);
        // The lambda returns by value, so the copy is made while the lock is still held.
        return node;
    });
}

RemoteNode TestService::moveNode(const std::string& id, const std::string& parentId, const std::string& nameEnc, const std::string& nameTag) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        requireLiveFolderLocked(parentId);
        // Moving a folder below itself would cut it off from the tree in a loop of parents. Since
        // isInsideLocked counts the node itself, choosing the folder as its own parent is refused
        // too.
        if (isInsideLocked(parentId, id)) throw ServiceError(400, "bad_move", "A folder can't go inside itself.");
        checkNameFreeLocked(parentId, nameTag, id);
        reparentLocked(node, parentId);
        node.nameEnc = nameEnc;
        node.nameTag = nameTag;
        // Parent and name change under one sequence number, so the feed shows the move as a single
        // change. The descendants are not touched, because their own parent links stay the same.
        touchLocked(node);
        return node;
    });
}

// Changes the time only. The version stays the same, because it rises with new content, as in
// putContent.
RemoteNode TestService::setModified(const std::string& id, std::int64_t mtime) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        node.mtime = mtime;
        touchLocked(node);
        return node;
    });
}

RemoteNode TestService::trashNode(const std::string& id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        if (id == "root") throw ServiceError(400, "bad_request", "The root folder can't be trashed.");
        // If the item is already in the trash, nothing changes: it keeps its time and sequence
        // number and is returned as it is.
        trashLocked(id, nowMs());
        return nodes_.at(id);
    });
}

RemoteNode TestService::restoreNode(const std::string& id) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        restoreLocked(id);
        return nodes_.at(id);
    });
}

void TestService::purgeNode(const std::string& id) {
    asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requireNodeLocked(id);
        if (id == "root") throw ServiceError(400, "bad_request", "The root folder can't be purged.");
        purgeLocked(id);
        return 0;
    });
}

RemoteNode TestService::putContent(const std::string& id, std::string encrypted, std::int64_t size, std::string wrappedKey) {
    return asTest([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoteNode& node = requireNodeLocked(id);
        if (node.isFolder()) throw ServiceError(400, "not_a_file", "That item is a folder.");
        // Kept because the next line overwrites the id, and the old content can be dropped only
        // after touchLocked has released it.
        const std::optional<std::string> old = node.contentId;
        // New bytes get a new content id and don't overwrite the old entry, so other nodes that
        // use the old content keep it.
        node.contentId = newId("c-");
        node.size = size;
        node.encSize = static_cast<std::int64_t>(encrypted.size());
        node.wrappedKey = std::move(wrappedKey);
        node.version += 1;
        node.mtime = nowMs();
        contents_[*node.contentId] = StoredContent(std::move(encrypted));
        touchLocked(node);
        RemoteNode result = node;
        if (old) dropContentIfUnusedLocked(*old);
        return result;
    });
}

std::optional<StoredContent> TestService::content(const std::string& contentId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contents_.find(contentId);
    if (it == contents_.end()) return std::nullopt;
    // The copy shares the segments, so its bytes remain readable even after the entry has been
    // dropped from contents_.
    return it->second;
}

// ---- uploads, driven by tests ----

std::optional<UploadState> TestService::upload(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> TestService::uploadIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, state] : uploads_) out.push_back(id);
    return out;
}

// Only sets a mark: the upload and its stored parts stay where they are. An unknown id is ignored.
void TestService::expireUpload(const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(uploadId);
    if (it != uploads_.end()) it->second.expired = true;
}

std::map<std::int64_t, std::string> TestService::storedPartETags(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::int64_t, std::string> out;
    auto it = storage_.find(uploadId);
    if (it == storage_.end()) return out;
    for (const auto& [n, part] : it->second) out[n] = part.etag;
    return out;
}

// Loads contents first, then nodes, keys and account; a section that is absent leaves that state
// alone. If an entry is refused, the ones before it remain loaded.
void TestService::seed(const json::Json& document) {
    json::expectObject(document, "seed");
    std::lock_guard<std::mutex> lock(mutex_);
    if (const json::Json* contents = json::optionalObject(document, "contents")) {
        for (const auto& [contentId, value] : contents->items()) {
            const std::string text = json::asString(value, "contents");
            if (text.size() % 4 != 0) throw json::DecodeError("seed: content " + contentId + " is not base64");
            // Four base64 characters decode to three bytes, so this is the room the decoder needs.
            std::string decoded(text.size() / 4 * 3, '\0');
            const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            if (length < 0) throw json::DecodeError("seed: content " + contentId + " is not base64");
            // The block decoder counts padding as zero bytes.
            std::size_t size = static_cast<std::size_t>(length);
            // "TWE=" decodes to 3 bytes, of which one stands for padding, leaving 2; "TQ==" loses
            // two and leaves 1.
            if (!text.empty() && text.back() == '=') --size;
            if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
            decoded.resize(size);
            contents_[contentId] = StoredContent(std::move(decoded));
        }
    }
    if (const json::Json* list = json::optionalArray(document, "nodes")) {
        for (const auto& value : *list) {
            RemoteNode node = RemoteNode::fromJson(value);
            // The root already exists, so inserting it would fail as a duplicate. Only its name
            // fields are taken from the document.
            if (node.id == "root") {
                RemoteNode& root = nodes_.at("root");
                root.nameEnc = node.nameEnc;
                root.nameTag = node.nameTag;
                touchLocked(root);
                continue;
            }
            // Parents must come before their children in the list, since each node is checked
            // against those already loaded.
            if (!node.parentId || !nodes_.count(*node.parentId)) throw json::DecodeError("seed: node " + node.id + " has no known parent");
            // A sequence number in the document is not kept. The nodes are numbered in list order
            // as they are inserted.
            node.seq = 0;
            insertNodeLocked(std::move(node));
        }
    }
    if (const json::Json* keys = json::optionalObject(document, "keys")) keys_ = KeysRecord::fromJson(*keys);
    if (const json::Json* account = json::optionalObject(document, "account")) account_ = Account::fromJson(*account);
}

// ---- account, driven by tests ----

Account TestService::account() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Account account = account_;
    // Used bytes and hasKeys are worked out at each call, so whatever setAccount or seed stored in
    // those two fields is not returned here.
    account.usedBytes = usedBytesLocked();
    account.hasKeys = keys_.has_value();
    return account;
}

void TestService::setAccount(const Account& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_ = account;
}

std::vector<Device> TestService::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Device> out;
    for (const auto& [id, device] : devices_) out.push_back(device);
    return out;
}

std::string TestService::addDevice(const std::string& name, const std::string& platform) {
    const std::string id = newId("dev-");
    // Two ids are joined to give the token 32 random hex digits after its prefix.
    const std::string token = newId("tok-") + newId("");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = nowMs();
    devices_[id] = Device{id, name, platform, now, now, false};
    // The router looks up bearer tokens in this map. Device and token are added under one lock, so
    // no request sees the token without its device.
    tokens_[token] = id;
    return token;
}

std::optional<KeysRecord> TestService::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

void TestService::setKeys(std::optional<KeysRecord> keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = std::move(keys);
}

std::vector<ShareRecord> TestService::shares() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ShareRecord> out;
    for (const auto& [id, share] : shares_) out.push_back(share);
    return out;
}

void TestService::setPlans(std::vector<Plan> plans) {
    std::lock_guard<std::mutex> lock(mutex_);
    plans_ = std::move(plans);
}

void TestService::setBilling(BillingInfo billing) {
    std::lock_guard<std::mutex> lock(mutex_);
    billing_ = std::move(billing);
}

void TestService::setCheckoutURL(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkoutURL_ = std::move(url);
}

void TestService::approveLink(const std::string& session) {
    const std::string id = newId("dev-");
    const std::string token = newId("tok-") + newId("");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(session);
    // The session is checked before anything is registered, so an unknown one leaves devices_ and
    // tokens_ unchanged.
    if (it == links_.end()) throw std::runtime_error("test service: no such link sign-in");
    const std::int64_t now = nowMs();
    devices_[id] = Device{id, it->second.deviceName, it->second.platform, now, now, false};
    tokens_[token] = id;
    // The token and device id are also kept in the link record, so the waiting sign-in can be
    // matched with its new device.
    it->second.token = token;
    it->second.deviceId = id;
}

}  // namespace vt::testing
