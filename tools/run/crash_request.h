/* What a crashed run's catcher tells the command: one datagram with this
   record, and the socket to close once the stacks are taken. Shared by the
   catcher (C) and the command. */
#pragma once

/* The number of the catcher's end of the channel, in the run's environment. */
#define TULVE_CRASH_CHANNEL_VARIABLE "PTHREADS_TULVE_CRASH_CHANNEL"
static const char crash_channel_variable[] = TULVE_CRASH_CHANNEL_VARIABLE;

struct crash_request {
  int pid;
  int tid;    /* the thread that took the signal */
  int signal; /* negative: no crash, the program handles this signal itself */
};
