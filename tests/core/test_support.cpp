#include "test_support.h"

#include <syslog.h>

namespace korvex_test
{

void open_test_log()
{
    openlog("korvex-test", LOG_PERROR, LOG_DAEMON);
}

LogCapture::LogCapture()
{
    open_test_log();
    testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    text();
}

const std::string &LogCapture::text()
{
    if (!done_) {
        text_ = testing::internal::GetCapturedStderr();
        done_ = true;
    }
    return text_;
}

} // namespace korvex_test
