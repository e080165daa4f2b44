#pragma once
// The motion program's application main: console, crash handler, framework, trace
// log, pools, publish-subscribe, the main actor; then the framework runs for ever.
int AppMain();
