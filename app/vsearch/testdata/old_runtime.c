/* A library with the runtime's entry point that reports an old version and
   no interface table. */
typedef struct {
  const void* (*getApi)(unsigned version);
  const char* (*getVersionString)(void);
} ApiBase;

static const void* noTable(unsigned version) {
  (void)version;
  return 0;
}
static const char* oldVersion(void) { return "1.9.0"; }
static const ApiBase kBase = {noTable, oldVersion};

__attribute__((visibility("default"))) const ApiBase* OrtGetApiBase(void) { return &kBase; }
