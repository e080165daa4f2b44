#pragma once
// The `wireweb` program: options "bct", start-up, the request loop of daemon mode
// and the offline request. Returns the exit code; link failures end the process
// from inside (1 read, 2 write).
int WirewebMain(int argc, char** argv);
