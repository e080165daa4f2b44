#pragma once
// Registers the panel's compiled-in resources (the translations and pictures); a static library's
// resources are registered only when the program asks. Idempotent.
void DashInitResources();
