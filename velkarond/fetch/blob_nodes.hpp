#pragma once
// The nodes of each held space whose fields may name a blob, kept from one
// plan to the next: a plan walked every node and every message of a long
// conversation, and a conversation under way starts a pass at nearly every
// message. A field names a blob only by a record in it (a list of
// attachments holds records too), and a record gets into a node's fields
// only by an op of an entry (a create's fields, a set) or from the state
// the space started from: so the nodes to look at are those such ops name,
// found as entries are placed, and those of that state. The set only grows
// (a node deleted or set back to text is looked at and left out), so it
// always holds every node a walk of the whole state would find a blob in.
//
// The graph numbers its entries densely as it places them and never takes
// a number back: each look goes through the entries placed since the last.
// A skeleton is looked at again until it is filled. A light holder turns
// entries into skeletons and back, and its state starts from a checkpoint:
// it is walked whole. The set starts over when the state the space started
// from is another one, and when the caller's generation of the space moves
// (the space was built anew).

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "space/space.hpp"

namespace velkarond::fetch {

using NodeSet = std::unordered_set<velkaron_space::state::NodeId, velkaron_space::state::NodeIdHash>;

class BlobNodes {
  public:
    // The space's nodes that may name a blob, brought up to its graph; none
    // when the whole state is to be walked. `generation` moves whenever the
    // space under `space_id` is built anew.
    const NodeSet* of(const velkaron_space::state::Id32& space_id, const velkaron_space::space::Space& space,
                      std::uint64_t generation);
    // Forgets every space not looked at since the last call.
    void forget_unseen();

  private:
    struct Kept {
        std::uint64_t generation = 0;
        // The state the space started from, when it was looked at.
        std::weak_ptr<const velkaron_space::state::State> initial;
        bool had_initial = false;
        std::uint32_t scanned = 0;
        std::vector<std::uint32_t> skeletons;
        NodeSet nodes;
        bool seen = true;
    };
    std::unordered_map<velkaron_space::state::Id32, Kept, velkaron_space::state::IdHash> spaces_;
};

}  // namespace velkarond::fetch
