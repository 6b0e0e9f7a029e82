/* Module registry of the kernel stand-in: module_init, module_exit and int
 * module parameters register themselves from constructors; tests load and
 * unload by module name. */
#include "kstandin_internal.h"

#include <stdlib.h>

/* Maps module names to their init and exit functions, and parameters to the int variables behind
   them. Constructors fill the tables, and entries are never removed, so a pointer to an entry
   stays valid after registry_mutex is released; loading relies on that. */
#define MAX_MODULES 16
#define MAX_PARAMS 32

struct module_entry {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	int loaded;
};

struct param_entry {
	const char *module;
	const char *name;
	int *value;
	int initial;
};

static pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct module_entry modules[MAX_MODULES];
static struct param_entry params[MAX_PARAMS];
static int module_count;
static int param_count;

/* Compares names by content but stores only the pointer, so the string must stay in memory. The
   caller holds registry_mutex. */
static struct module_entry *find_module(const char *name, int create)
{
	for (int i = 0; i < module_count; i++)
		if (strcmp(modules[i].name, name) == 0)
			return &modules[i];
	if (!create || module_count == MAX_MODULES)
		return NULL;
	modules[module_count].name = name;
	return &modules[module_count++];
}

void kstandin_register_init(const char *module, int (*fn)(void))
{
	pthread_mutex_lock(&registry_mutex);
	struct module_entry *entry = find_module(module, 1);
	if (entry)
		entry->init = fn;
	pthread_mutex_unlock(&registry_mutex);
	/* A constructor has no caller to report to, so a full table ends the program instead of losing
	   a module. */
	if (!entry)
		abort();
}

void kstandin_register_exit(const char *module, void (*fn)(void))
{
	pthread_mutex_lock(&registry_mutex);
	struct module_entry *entry = find_module(module, 1);
	if (entry)
		entry->exit = fn;
	pthread_mutex_unlock(&registry_mutex);
	if (!entry)
		abort();
}

void kstandin_register_param(const char *module, const char *name, int *value)
{
	pthread_mutex_lock(&registry_mutex);
	if (param_count == MAX_PARAMS) {
		pthread_mutex_unlock(&registry_mutex);
		abort();
	}
	/* The value at registration is what a reset restores, whatever kmod_set_param wrote in
	   between. */
	params[param_count++] = (struct param_entry){ module, name, value, *value };
	pthread_mutex_unlock(&registry_mutex);
}

int kmod_load(const char *module)
{
	pthread_mutex_lock(&registry_mutex);
	struct module_entry *entry = find_module(module, 0);
	if (!entry || !entry->init) {
		pthread_mutex_unlock(&registry_mutex);
		return -ENOENT;
	}
	if (entry->loaded) {
		pthread_mutex_unlock(&registry_mutex);
		return -EEXIST;
	}
	int (*init)(void) = entry->init;
	pthread_mutex_unlock(&registry_mutex);

	/* init runs without the mutex, so it can call functions of this registry. */
	int ret = init();
	/* After a failed init the module can be loaded again, but kmod_unload will not run its exit,
	   so init must have undone its own steps. */
	if (ret == 0) {
		pthread_mutex_lock(&registry_mutex);
		entry->loaded = 1;
		pthread_mutex_unlock(&registry_mutex);
	}
	return ret;
}

int kmod_unload(const char *module)
{
	pthread_mutex_lock(&registry_mutex);
	struct module_entry *entry = find_module(module, 0);
	if (!entry || !entry->loaded) {
		pthread_mutex_unlock(&registry_mutex);
		return -ENOENT;
	}
	/* Cleared before exit runs, so a second unload gets -ENOENT instead of running exit twice. */
	entry->loaded = 0;
	void (*exit_fn)(void) = entry->exit;
	pthread_mutex_unlock(&registry_mutex);
	if (exit_fn)
		exit_fn();
	return 0;
}

int kmod_loaded(const char *module)
{
	pthread_mutex_lock(&registry_mutex);
	struct module_entry *entry = find_module(module, 0);
	int loaded = entry && entry->loaded;
	pthread_mutex_unlock(&registry_mutex);
	return loaded;
}

int kmod_set_param(const char *module, const char *param, int value)
{
	int found = -ENOENT;
	pthread_mutex_lock(&registry_mutex);
	for (int i = 0; i < param_count; i++) {
		if (strcmp(params[i].module, module) == 0 && strcmp(params[i].name, param) == 0) {
			*params[i].value = value;
			found = 0;
		}
	}
	pthread_mutex_unlock(&registry_mutex);
	return found;
}

void kstandin_reset_modules(void)
{
	/* One module per pass, because kmod_unload takes the mutex itself. Unloading clears loaded, so
	   the loop ends; the order is that of registration, not of loading. */
	for (;;) {
		const char *loaded = NULL;
		pthread_mutex_lock(&registry_mutex);
		for (int i = 0; i < module_count && !loaded; i++)
			if (modules[i].loaded)
				loaded = modules[i].name;
		pthread_mutex_unlock(&registry_mutex);
		if (!loaded)
			break;
		kmod_unload(loaded);
	}
	pthread_mutex_lock(&registry_mutex);
	/* Done after the exits, so they still see the values set by the test. */
	for (int i = 0; i < param_count; i++)
		*params[i].value = params[i].initial;
	pthread_mutex_unlock(&registry_mutex);
}

void kstandin_reset(void)
{
	/* Modules go first, so their exits still find the tables that the next calls clear; the log
	   goes last, so lines printed by those exits are dropped as well. */
	kstandin_reset_modules();
	kstandin_reset_chrdev();
	kstandin_reset_timers();
	kstandin_reset_wait();
	kstandin_reset_gpio();
	kstandin_reset_log();
}

int kstandin_held_resources(void)
{
	/* Read this before kstandin_reset, which empties the device tables and would hide what a
	   module left behind. */
	return kstandin_held_chrdev() + kstandin_held_timers();
}
