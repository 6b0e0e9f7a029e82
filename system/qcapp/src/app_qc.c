/* qcapp: the factory quality check. QC_ROOT, when set, is put in front of
 * every path the program touches (for runs off the board). */
#include "app_qc.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
	struct qc_system sys;
	qc_system_defaults(&sys);
	const char *root = getenv("QC_ROOT");
	if (root)
		sys.root = root;
	signal(SIGPIPE, SIG_IGN);
	setvbuf(stdout, NULL, _IOLBF, 0);
	return qc_run(&sys);
}
