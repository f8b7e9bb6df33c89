#ifndef SECRETARGUMENTS_H
#define SECRETARGUMENTS_H

// The secrets of a command line, wiped from the process's own arguments once
// they are read: every user of the machine can read /proc/PID/cmdline for as
// long as the run lasts. Each is overwritten in place with '*', so the words
// keep their lengths and whatever else they hold.
namespace SecretArguments {

// The password of "[SCHEME://]USER:PASSWORD@HOST…" (a --url or --proxy value).
void hidePassword(char* text);
// The value of a "Name: value" header (not of "@FILE", which names no secret).
void hideHeaderValue(char* text);

}

#endif
