/* A static library needs one source; the real ones are added when their tree is there. */
typedef int velmar_empty_unit;
