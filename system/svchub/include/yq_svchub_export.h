/* Export marker of libsvchub: everything not marked stays inside the library. */
#ifndef YQ_SVCHUB_EXPORT_H
#define YQ_SVCHUB_EXPORT_H

#define YQ_SVCHUB_API __attribute__((visibility("default")))

#endif
