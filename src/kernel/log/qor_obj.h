// Start and stop of the driver's object layer: the formatter registry and
// the module-wide metadata block structure cache. init_qor_obj starts the
// registry, then the cache (a failure of the first is returned at once);
// cleanup_qor_obj stops the registry, then destroys the cache (a failure of
// the first is returned at once and the cache stays).
#pragma once

int init_qor_obj(void);
int cleanup_qor_obj(void);
