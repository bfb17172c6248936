#pragma once
// Evaluation of a checked program over input facts: strata in declaration order;
// inside a stratum, each group of mutually recursive predicates after the groups it
// reads, each run to its fixpoint semi-naively (after the first round only rules that
// read a tuple new in the last round run again, with that literal joined over the
// new tuples), with joins through indexes on the bound argument positions. The
// result is the same set of relations as repeating every rule of a stratum until
// nothing changes, whatever order the facts were added in.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/datalog_compile.hpp"
#include "identity/datalog_facts.hpp"
#include "identity/datalog_syntax.hpp"

namespace velkaron_identity::datalog {

// The relations an evaluation derived, with the input relations, by predicate name.
// Queries on an unknown predicate answer as for an empty relation.
class Relations {
  public:
    Relations() = default;

    bool any(std::string_view pred) const;
    // The tuples in insertion order; none when the predicate is unknown.
    std::optional<std::vector<Tuple>> get(std::string_view pred) const;
    TupleSet set(std::string_view pred) const;
    bool contains(std::string_view pred, std::span<const Val> tuple) const;
    bool contains(std::string_view pred, std::initializer_list<Val> tuple) const {
        return contains(pred, std::span(tuple.begin(), tuple.size()));
    }
    std::size_t len(std::string_view pred) const;
    std::vector<std::string> preds() const;

  private:
    friend Relations evaluate(const Program&, const Facts&, const Symbols&);
    const detail::TupleStore* find(std::string_view pred) const;

    std::vector<std::shared_ptr<const detail::TupleStore>> relations_;
    PredMap preds_;
    detail::ValTable table_;
};

// Evaluates a checked program. The facts and the symbol table are only read.
Relations evaluate(const Program& program, const Facts& facts, const Symbols& symbols);

// The comparison of two values: numbers by value, symbols by their texts (a symbol
// outside the table reads as the empty text), a number and a symbol only differ.
bool cmp(const Symbols& symbols, Val left, CmpOp op, Val right);

}  // namespace velkaron_identity::datalog
