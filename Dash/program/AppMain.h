#pragma once
// The panel program's framework start: logging, pools, the publish-subscribe table,
// the main actor, then the framework's run (the Qt event loop); its exit code.
int AppMain();
