/*
 * Renders an operation kind as debug text by switching on its tag. Each tag prints its name,
 * followed by its options for every kind except Gelu, which carries none.
 */
#include "pavo_codegen/graph/operation.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::graph {

void OperationKind::write_debug(std::string& out) const {
  switch (tag()) {
    case Tag::Gemm:
      // get_if is dereferenced without a check because the tag already names the stored
      // alternative.
      pavo_support::write_debug_tuple1(out, "Gemm", *get_if<GemmOptions>());
      return;
    case Tag::Gelu:
      out += "Gelu";
      return;
    case Tag::Add:
      pavo_support::write_debug_tuple1(out, "Add", *get_if<AddOptions>());
      return;
    case Tag::SplitHeads:
      pavo_support::write_debug_tuple1(out, "SplitHeads", *get_if<SplitHeadsOptions>());
      return;
    case Tag::FlashAttention:
      pavo_support::write_debug_tuple1(out, "FlashAttention", *get_if<AttentionOptions>());
      return;
    case Tag::Repeat:
      // A Repeat prints its whole payload, body region included, through that type's own debug
      // writer.
      pavo_support::write_debug_tuple1(out, "Repeat", *get_if<Repeat>());
      return;
  }
}

}  // namespace pavo_codegen::graph
