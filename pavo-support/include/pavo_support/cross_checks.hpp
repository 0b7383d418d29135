#pragma once

// Consistency cross-checks compare an incremental answer with a walk that
// recomputes it from scratch. They cost more than the work they check, so only
// a build configured with PAVO_CROSS_CHECKS=ON compiles them in; elsewhere they
// are type-checked and discarded. The constant has internal linkage so that a
// translation unit built without the definition (a caller's, say) never
// disagrees with the library about its value.

namespace pavo_support {

#if defined(PAVO_CROSS_CHECKS) && PAVO_CROSS_CHECKS
constexpr bool cross_checks = true;
#else
constexpr bool cross_checks = false;
#endif

}  // namespace pavo_support
