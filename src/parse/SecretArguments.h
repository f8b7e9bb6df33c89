#ifndef SECRETARGUMENTS_H
#define SECRETARGUMENTS_H

// The secrets of a command line, wiped from the process's own arguments once
// they are read: every user of the machine can read /proc/PID/cmdline for as
// long as the run lasts. Each is overwritten in place with '*', so the words
// keep their lengths and whatever else they hold.
namespace SecretArguments {

// The password of "[SCHEME://]USER:PASSWORD@HOST…" in a --url value, as a URL reads it.
void hidePassword(char* text);
// The password of a --proxy value, as the proxy's reader takes it (ProxySetting::passwordSpan).
void hideProxyPassword(char* text);
// The value of a "Name: value" header (not of "@FILE", which names no secret).
void hideHeaderValue(char* text);

}

#endif
