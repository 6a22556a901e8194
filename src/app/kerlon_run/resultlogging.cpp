/*
 * Gives the header's extern log its one definition, with static lifetime.
 */
#include "app/kerlon_run/resultlogging.h"

ResultLog logging;
