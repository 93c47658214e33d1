// The shared runtime every extension module links: coroutines, argument kinds,
// logging, Python-faithful text helpers, threads.
#pragma once

#include "taloma/rt/args.hpp"
#include "taloma/rt/cancel.hpp"
#include "taloma/rt/codec.hpp"
#include "taloma/rt/coro.hpp"
#include "taloma/rt/corofunc.hpp"
#include "taloma/rt/errors.hpp"
#include "taloma/rt/fastcall.hpp"
#include "taloma/rt/gc.hpp"
#include "taloma/rt/image.hpp"
#include "taloma/rt/log.hpp"
#include "taloma/rt/module.hpp"
#include "taloma/rt/py.hpp"
#include "taloma/rt/thread.hpp"
#include "taloma/rt/url.hpp"
