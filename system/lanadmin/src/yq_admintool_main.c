/* lanadmin: the LAN admin responder program. Runs until killed; returns only
 * when the responder could not start. */
#include <stdio.h>

#include "yq_admintool.h"

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("admin protocol start\n");
    yq_admintool_init();
    return 0;
}
