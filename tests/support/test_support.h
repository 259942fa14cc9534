// Test doubles shared by the unit tests: a clock the test sets, a command
// runner that records commands and scripts answers, syslog capture, private
// namespaces for the fixed paths, file helpers and a driver table double.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h> // the LOG_ priorities the log checks name

#include "clock.h"
#include "driver_ops.h"
#include "files.h"
#include "log_capture.h"
#include "namespaces.h"
#include "runner.h"
