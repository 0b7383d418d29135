#pragma once
// The error of tile-program validation and emission: an instruction encoder's
// refusal, passed through unchanged, or a message naming the rule that failed.
// It has no display text; its only text form is the structural one, e.g.
// `Exchange(Schedule("call operand"))` or `Invalid("repeat count must be nonzero")`.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_exchange/error.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen {

class CodegenError {
 public:
  // An exchange-library encoder refused an operand.
  struct Exchange {
    pavo_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // Any other failure of validation or emission, with its fixed or formatted text.
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  PAVO_SUM_TYPE(CodegenError, Exchange, Invalid)

  // Every exchange-library error converts, unchanged, into `Exchange`.
  CodegenError(pavo_exchange::ExchangeError error)  // NOLINT: implicit by design
      : CodegenError(Exchange{std::move(error)}) {}

  friend bool operator==(const CodegenError&, const CodegenError&) = default;

  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen
