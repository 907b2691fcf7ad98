// Expands the table of regular entry points into exported functions.
//
// Each lookup key is aligned to 16 bytes. The dynamic linker compares it with
// candidate names using its own SSE2 strcmp, whose quick path loads the first
// 16 bytes of both strings and is taken only when neither load crosses a
// 64-byte line. A key that lies too near the end of a line costs about 40
// instructions more on every lookup, some 4% of a logged call.
//
// Each entry point is declared in tulve::entry under its POSIX name and given
// that name as its symbol with an asm label. Its result and parameter types
// are taken from the system header's declaration of ::name, so a row cannot
// drift from the real prototype. The header declares the functions noexcept;
// ours are not, because cancellation unwinds through them.
#include "regular_entry_points.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>

#include "frame.h"
#include "line_forms.h"

namespace tulve {
namespace {

template <int I, typename... Types>
struct nth_type;
template <int I, typename First, typename... Rest>
struct nth_type<I, First, Rest...> : nth_type<I - 1, Rest...> {};
template <typename First, typename... Rest>
struct nth_type<0, First, Rest...> {
  using type = First;
};

template <typename Fn>
struct signature;
template <typename R, typename... A>
struct signature<R (*)(A...)> {
  using result = R;
  template <int I>
  using parameter = typename nth_type<I, A...>::type;
};
template <typename R, typename... A>
struct signature<R (*)(A..., ...)> : signature<R (*)(A...)> {};

template <typename Fn>
using header_signature = signature<call_type<Fn>>;

// sem_open's optional arguments, read from its variable argument list only
// when the flags ask for creation.
struct creation {
  bool requested;
  mode_t mode;
  unsigned int value;
};

}  // namespace
}  // namespace tulve

#define TULVE_TYPE(name, i) tulve::header_signature<decltype(&::name)>::template parameter<i>

#define TULVE_PARAMS_0(name)
#define TULVE_PARAMS_1(name) TULVE_TYPE(name, 0) a0
#define TULVE_PARAMS_2(name) TULVE_PARAMS_1(name), TULVE_TYPE(name, 1) a1
#define TULVE_PARAMS_3(name) TULVE_PARAMS_2(name), TULVE_TYPE(name, 2) a2
#define TULVE_PARAMS_open(name) TULVE_PARAMS_2(name), ...

#define TULVE_PREPARE_0
#define TULVE_PREPARE_1
#define TULVE_PREPARE_2
#define TULVE_PREPARE_3
#define TULVE_PREPARE_open                          \
  tulve::creation extra{(a1 & O_CREAT) != 0, 0, 0}; \
  if (extra.requested) {                            \
    va_list list;                                   \
    va_start(list, a1);                             \
    extra.mode = va_arg(list, mode_t);              \
    extra.value = va_arg(list, unsigned int);       \
    va_end(list);                                   \
  }

#define TULVE_FORWARD_0 return next();
#define TULVE_FORWARD_1 return next(a0);
#define TULVE_FORWARD_2 return next(a0, a1);
#define TULVE_FORWARD_3 return next(a0, a1, a2);
#define TULVE_FORWARD_open return extra.requested ? next(a0, a1, extra.mode, extra.value) : next(a0, a1);

#define TULVE_DEFINE_ENTRY_POINT(frame, name, shape, how)                                            \
  namespace tulve {                                                                                  \
  alignas(16) constexpr char name##_symbol[] = #name;                                                \
  constinit next_definition name##_next{name##_symbol, TULVE_CALL_LINE(name), lookup::how, nullptr}; \
  namespace entry {                                                                                  \
  using name##_result = header_signature<decltype(&::name)>::result;                                 \
  [[gnu::visibility("default")]] name##_result name(TULVE_PARAMS_##shape(name)) __asm__(#name);      \
  name##_result name(TULVE_PARAMS_##shape(name)) {                                                   \
    TULVE_PREPARE_##shape return forward_##frame<call_type<decltype(&::name)>>(                      \
        name##_next, [&](auto next) { TULVE_FORWARD_##shape });                                      \
  }                                                                                                  \
  }                                                                                                  \
  }

TULVE_REGULAR_ENTRY_POINTS(TULVE_DEFINE_ENTRY_POINT)
