#pragma once
// Everything of the logging module: log statements, settings, layouts and
// filters, the logger group and initLogging.

#include "common/logger/ChannelLoggers.h"
#include "common/logger/Log.h"
#include "common/logger/LogFormatting.h"
#include "common/logger/LoggerGroup.h"
#include "common/logger/LoggerOptions.h"
