#pragma once

// The one header a host includes: the whole exported interface an::v1.

#include "api/an_export.h"
#include "api/analytic_event.h"
#include "api/api_settings.h"
#include "api/frame_api.h"
#include "api/frame_result.h"
#include "api/polygons.h"
#include "api/queue_stats.h"
#include "api/thread_safe_queue.h"
