// The pairing button: the bus method start_mesh picks the strongest recent
// candidate being heard (BUTTON_HEARD_S) that is not yet on the node list (one
// listed but not paired only when no other is left, a paired one never) and
// starts adding it, so quick presses for several new REs add each of them
// once.
//
// A candidate of mesh version 3 or later gets the scan file, then a pause of
// BUTTON_PAUSE_MS before it is added. The pause is a timer, not a sleep, so
// the bus keeps answering meanwhile; the press's call is answered (status 0)
// once its effects are done, through a deferred reply. Presses that come
// during a pause wait in arrival order, at most BUTTON_QUEUE_MAX of them, and
// are handled one after another, each with its own pause: the order and the
// effect of every press are those of presses handled one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;
struct uloop_timeout;

// A candidate whose last report is at most this many seconds old is being
// heard. An RE waiting to be paired keeps probing, a few seconds apart at
// most; one silent for longer has been unplugged or has joined, so a press
// takes a silent candidate only when none is being heard.
inline constexpr int BUTTON_HEARD_S = 10;

// Between the scan file and the start of the pairing, for the platform's
// scripts to read the file.
inline constexpr int BUTTON_PAUSE_MS = 100;
// Presses that may wait behind the one being handled. At BUTTON_PAUSE_MS
// each (plus its commands) the last is answered well inside the 30 s a
// `ubus call` waits by default; a press beyond the bound is answered at once
// with UBUS_STATUS_UNKNOWN_ERROR and one line at priority 3.
inline constexpr size_t BUTTON_QUEUE_MAX = 128;

int korvex_handle_keypress(const uint8_t mac[6], const uint8_t obssid[6], const char *locate);
int start_mesh(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
               blob_attr *msg);

// The pause of the press being handled (BUTTON_PAUSE_MS), and the turn of
// the next waiting press (0 ms). Its callback either ends the press in its
// pause and answers it, or begins the next waiting press: one of the two per
// pass of the loop, so the loop holds at most one press's commands at once.
extern struct uloop_timeout buttonPauseTimer;
void ButtonPauseDone(struct uloop_timeout *t);

// At shutdown, while the bus context is still open: the press in its pause
// and every waiting press are answered UBUS_STATUS_UNKNOWN_ERROR (their
// pairing is not started), with one line at priority 3 saying how many.
// A press is never answered on a connection other than the one it came on:
// after a loss of the bus, presses still waiting are dropped unanswered
// (their callers lost the bus too) with one line at priority 3, and the one
// in its pause finishes without an answer.
void ButtonPressesStop();
