#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/store/LocalNode.h"
#include "framework/streaming/DriveItem.h"
#include "framework/streaming/DriveNames.h"
#include "framework/streaming/DriveRecords.h"
#include "platform/crypto/Bytes.h"

namespace vt {

class MirrorReaders;

// The drive's namespace: every item it knows by id, the items of remote nodes by node id, the
// overlay of entries kept in the drive's own namespace over the mirror's listings, the
// directories' generations, the ghosts of items the host let go of (and the ids of files made
// here, kept for their nodes), the nodes items took the place of, the moves and removals the
// mirror has yet to record, and the extended attributes.
//
// Its lock (recursive) guards these tables and the plain fields of every published Item. An
// operation that must see several of them in one state (a rename deciding against an upload that
// may end meanwhile) holds lock() across its steps; every function here takes it itself. Mirror
// reads are never made under it, except where a function below says so.
class DriveTree {
public:
    using Item = DriveItem;
    using Backing = DriveBacking;

    explicit DriveTree(MirrorReaders& readers);
    DriveTree(const DriveTree&) = delete;
    DriveTree& operator=(const DriveTree&) = delete;

    // Guards the tables and the items' plain fields. Recursive: the drive's operations hold it
    // across several of the calls below, which take it again.
    std::recursive_mutex& lock() const { return lock_; }

    // ---- Items ----

    // The item of an id, reviving a ghost; ESTALE for an unknown id or a ghost whose node is gone.
    std::shared_ptr<Item> item(std::uint64_t id);
    // The item registered under the id; none when there is none (a ghost is not revived).
    std::shared_ptr<Item> find(std::uint64_t id) const;
    bool contains(std::uint64_t id) const;
    // The registered item of a remote node, made when there is none.
    std::shared_ptr<Item> itemFor(const LocalNode& node, std::uint64_t parent);
    // The registered item standing for a node, when there is one.
    std::shared_ptr<Item> itemOfNode(const std::string& nodeId) const;
    // The id the folder of a node has: its registered item's, else its usual id.
    std::uint64_t parentIdOf(const LocalNode& node) const;
    // The id a node without an item is listed under, the one a lookup would give it: the id its
    // last item had when it was let go of, else its usual id. A node with an item has its item's.
    std::uint64_t idOfNode(const std::string& nodeId) const;
    // The node an item stands for; none for pending and local items and unknown ids.
    std::optional<std::string> nodeId(std::uint64_t id) const;
    // A fresh random id (top bit set) that no item holds.
    std::uint64_t randomID() const;
    // The items for which `wanted` holds, decided under the lock.
    std::vector<std::shared_ptr<Item>> select(const std::function<bool(const Item&)>& wanted) const;
    bool any(const std::function<bool(const Item&)>& wanted) const;
    // Lets go of an item nobody uses any more (nothing open, dirty, queued or in the outbox, no
    // overlay entry naming it, no overlay entries below it); a remote one leaves a ghost, and its
    // node's next item gets its id and its extended attributes. Returns the item let go of, none
    // when it stays.
    std::shared_ptr<Item> release(std::uint64_t id);

    // ---- Nodes ----

    // The node now stands for the item.
    void bindNode(const std::string& nodeId, std::uint64_t id);
    // The node no longer stands for the item (when it still did).
    void unbindNode(const std::string& nodeId, std::uint64_t id);
    // Marks the item removed: no longer dirty, and its node no longer stands for it.
    void markUnlinked(Item& item);

    // ---- Overlay and generations ----

    // The live item the overlay of `dir` holds under a folded name.
    std::shared_ptr<Item> overlayItem(std::uint64_t dir, const std::string& foldedName) const;
    // The overlay entries of a directory: folded name and item id.
    std::vector<std::pair<std::string, std::uint64_t>> overlayEntries(std::uint64_t dir) const;
    // Whether the overlay holds entries below a directory.
    bool hasOverlayEntries(std::uint64_t dir) const;
    // Registers the item and enters it in the directory's overlay under its name; raises the
    // directory's generation.
    void addToOverlay(const std::shared_ptr<Item>& item, std::uint64_t dir);
    // Removes the item's entry under its name from the directory's overlay; raises the generation.
    void removeFromOverlay(const Item& item, std::uint64_t dir);
    // removeFromOverlay() without raising the generation.
    void dropFromOverlay(const Item& item, std::uint64_t dir);
    // Moves the item's overlay entry and sets its folder and name; raises both generations.
    void moveInOverlay(Item& item, std::uint64_t from, std::uint64_t to, const std::string& name);
    void bump(std::uint64_t dir);
    std::uint64_t generation(std::uint64_t dir) const;

    // ---- Replaced nodes ----

    // Records that the item takes the place of a node (a rename over it): until the item's
    // upload makes it a version of the node, the node is no entry of its folder.
    void setReplaces(Item& item, std::optional<std::string> nodeId);
    // Whether a live item is taking the node's place.
    bool isReplaced(const std::string& nodeId) const;

    // ---- Held places ----

    // A file is held at its own place while its node's place on the mirror differs from it for a
    // while: an upload's completion puts the node back where the upload began (and a new file's
    // node appears under the name it was sent with), until the file's own place is replayed on
    // the node. While held, the item is an entry of its folder's overlay under its name, and its
    // node is no entry of the folder the mirror has it in, so neither a lookup nor a listing
    // shows the file where it no longer is. Holds nest; the last one to go lets the item show its
    // node's place again. None for an item removed meanwhile.
    using Hold = std::shared_ptr<void>;
    Hold hold(const std::shared_ptr<Item>& item, const std::string& nodeId);
    // A new file's upload about to complete with these contents: the node it makes is no entry
    // of any folder until the file is bound to it (the completion's answer, or a sync before
    // it, brings the node in under the name the upload was sent with, wherever the file went
    // since). Only nodes no item stands for are hidden so.
    Hold holdContent(const std::shared_ptr<Item>& item, const std::string& contentId);
    bool isHeld(const Item& item) const;
    // Sets an item's folder and name; an overlay entry under its place moves with it.
    void setPlace(Item& item, std::uint64_t dir, const std::string& name);
    // Whether a node is no entry of the mirror's folder it is in: a live item took its place by
    // a rename over it, its item is held at a place of its own, or it is a new file's node its
    // item is not bound to yet.
    bool isHidden(const LocalNode& node) const;

    // ---- Changes the mirror has not recorded ----

    // A move or removal of a node the service carried out whose record the mirror could not
    // write (a full disk): until the mirror's row of the node reaches change number `seq` (or the
    // node is gone from it), the item is held at its new place (keepPlace), or the node is no
    // entry of any folder (keepRemoved). A newer one of the same node takes the place of the
    // older one.
    void keepPlace(const std::shared_ptr<Item>& item, const std::string& nodeId, std::int64_t seq);
    void keepRemoved(const std::string& nodeId, std::int64_t seq);
    // Lets go of those the mirror has learnt since; reads the mirror, never under the lock.
    void settleUnrecorded();

    // ---- Namespace reads ----

    // The entry a name of a directory resolves to, as the host's lookup sees it: the overlay
    // first, then the folder's node's children; ENOENT, ENOTDIR, EINVAL or ENAMETOOLONG.
    DriveNamedID lookup(const std::string& name, std::uint64_t dir);
    // The live mirror child of a folder node with that name: the exact spelling first, then any
    // case; never a child whose name is not a valid component.
    std::optional<LocalNode> remoteChild(const std::string& nodeId, const std::string& name);
    // Whether the directory holds an entry of that name, in the overlay or on the mirror.
    bool exists(const std::string& name, const Item& dir);
    DriveAttributes attributes(Item& item);
    // The attributes of a remote item, given its node as just read from the mirror (or none).
    // A move of the node by another device counts as a change of the item.
    DriveAttributes attributesWithNode(Item& item, const std::optional<LocalNode>& node);
    // The attributes of a node no item stands for.
    DriveAttributes nodeAttributes(std::uint64_t id, std::uint64_t dir, const LocalNode& node) const;
    // Notes a change of the item made here that its contents' time does not show.
    void noteChanged(Item& item);
    // Notes a rename made here: the node's arrival at the new place is no change of its own.
    void noteMoved(Item& item, std::uint64_t dir, const std::string& name);

    // ---- Extended attributes (of registered ids) ----

    Bytes xattr(const std::string& name, std::uint64_t id) const;
    std::vector<std::string> xattrNames(std::uint64_t id) const;
    void setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t id,
                  DriveXattrPolicy policy);

private:
    static std::shared_ptr<Item> makeRemoteItem(std::uint64_t id, const LocalNode& node, std::uint64_t parent);

    MirrorReaders& readers_;
    mutable std::recursive_mutex lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Item>> items_;
    std::unordered_map<std::string, std::uint64_t> byNode_;
    std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::uint64_t>> overlay_;
    std::unordered_map<std::uint64_t, std::uint64_t> dirGeneration_;
    std::unordered_map<std::uint64_t, std::string> ghosts_;
    // Nodes whose items had another id than their node's usual one when they were let go of
    // (files made here keep the number they were made with), with that id: the node's next item
    // gets it back, so a number stays with its file for as long as the volume is mounted. Each
    // kept id has its ghost, which names its node. The order the ids were kept in, oldest first,
    // bounds the table (an id kept again later may appear twice).
    std::unordered_map<std::string, std::uint64_t> keptIds_;
    std::deque<std::uint64_t> keptOrder_;
    // The id kept for a node, when no item holds it; the caller holds the lock.
    std::optional<std::uint64_t> keptIdLocked(const std::string& nodeId) const;
    // Records the ghost of a remote item let go of, keeping its id for its node when that is not
    // the node's usual one; the caller holds the lock.
    void recordGhost(std::uint64_t id, const std::string& nodeId);
    std::unordered_map<std::string, std::uint64_t> replaced_;  // node id -> the item taking its place
    // Held items: item id -> its holds and the node it hides.
    struct Held {
        int count = 0;
        std::string nodeId;
    };
    std::unordered_map<std::uint64_t, Held> held_;
    std::unordered_map<std::string, std::uint64_t> heldNodes_;  // node id -> the held item
    std::unordered_map<std::string, std::uint64_t> heldContents_;  // content id -> the uploading item
    void unhold(Item& item);
    std::unordered_map<std::uint64_t, std::map<std::string, Bytes>> xattrs_;
    // What remote items let go of leave for their nodes' next items, so that it lasts while the
    // drive runs: their extended attributes and the time of their last change. Only items with
    // attributes or a change of their own leave an entry; a removed item's go with it.
    struct Kept {
        std::map<std::string, Bytes> xattrs;
        std::int64_t changed = 0;
    };
    std::unordered_map<std::string, Kept> kept_;
    // Gives a node's new item what its last one left; the caller holds the lock.
    void adoptKeptLocked(const std::string& nodeId, std::uint64_t id);
    // Node id -> the change the mirror has not recorded: its number, and the hold of a move (none
    // for a removal). Last of the members: the holds it owns let go of their places in the
    // tables above when the tree ends.
    struct Unrecorded {
        std::int64_t seq = 0;
        Hold hold;
    };
    std::unordered_map<std::string, Unrecorded> unrecorded_;
};

}  // namespace vt
