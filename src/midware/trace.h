#pragma once
// The request trace: a block of log lines describing each routed request,
// written before the route's own middleware and handler run. Stateless.
#include "platform/http/types.h"

namespace zandrel::midware {

http::Handler LoggerTraceMiddleware(http::Handler next);

}  // namespace zandrel::midware
