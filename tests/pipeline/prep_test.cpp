#include "pipeline_fixture.h"
