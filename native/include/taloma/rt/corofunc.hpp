// A callable that host libraries take for an `async def` function: it passes
// asyncio.iscoroutinefunction (3.11, 3.12) and inspect.iscoroutinefunction (3.12+),
// binds like a function, and carries __signature__ for inspect.signature.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// `impl` is called with the arguments as given and must return a coroutine.
nb::object coroutine_function(nb::object impl, const char *name, const char *qualname,
                              nb::object signature);

}  // namespace taloma::rt
