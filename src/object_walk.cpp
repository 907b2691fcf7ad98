// glibc facts relied on here:
// - dl_iterate_phdr visits the objects in load order: the program, then the
//   preloaded objects, then their dependencies, the order in which the
//   dynamic linker searches them for a symbol. It allocates nothing.
// - glibc rewrites the address entries of each writable dynamic section in
//   place, adding the object's load address; read-only ones (the vDSO's) keep
//   the offsets.
// - Every object that glibc and the toolchain have built for years carries a
//   GNU hash table; an object without one is skipped.
#include "object_walk.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

extern "C" const ElfW(Ehdr) __ehdr_start [[gnu::visibility("hidden")]];

namespace tulve {
namespace {

struct search {
  const char* name;
  uint32_t hash;
  bool passed_this_library;
  void* found;
};

uint32_t gnu_hash(const char* name) {
  uint32_t hash = 5381;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c)
    hash = hash * 33 + *c;
  return hash;
}

template <typename T>
const T* dynamic_address(ElfW(Addr) entry, ElfW(Addr) base) {
  return reinterpret_cast<const T*>(entry < base ? entry + base : entry);
}

struct symbol_tables {
  const ElfW(Sym) * symbols = nullptr;
  const char* strings = nullptr;
  const uint32_t* hash = nullptr;
  const ElfW(Versym) * versions = nullptr;
};

symbol_tables tables_of(const dl_phdr_info& object) {
  symbol_tables tables;
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    if (object.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + object.dlpi_phdr[i].p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      const ElfW(Addr) value = entry->d_un.d_ptr;
      switch (entry->d_tag) {
        case DT_SYMTAB:
          tables.symbols = dynamic_address<ElfW(Sym)>(value, object.dlpi_addr);
          break;
        case DT_STRTAB:
          tables.strings = dynamic_address<char>(value, object.dlpi_addr);
          break;
        case DT_GNU_HASH:
          tables.hash = dynamic_address<uint32_t>(value, object.dlpi_addr);
          break;
        case DT_VERSYM:
          tables.versions = dynamic_address<ElfW(Versym)>(value, object.dlpi_addr);
          break;
        default:
          break;
      }
    }
  }
  return tables;
}

// A defined function, not a compatibility (hidden) version of one.
bool usable(const ElfW(Sym) & symbol, const ElfW(Versym) * versions, uint32_t index) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  const unsigned binding = ELF64_ST_BIND(symbol.st_info);
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) return false;
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return false;
  if (binding != STB_GLOBAL && binding != STB_WEAK) return false;
  return versions == nullptr || (versions[index] & 0x8000) == 0;
}

void* address_of(const ElfW(Sym) & symbol, ElfW(Addr) base) {
  const ElfW(Addr) address = base + symbol.st_value;
  if (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC) return reinterpret_cast<void* (*)()>(address)();
  return reinterpret_cast<void*>(address);
}

void* find_in_object(const dl_phdr_info& object, const char* name, uint32_t hash) {
  const symbol_tables tables = tables_of(object);
  if (tables.symbols == nullptr || tables.strings == nullptr || tables.hash == nullptr) return nullptr;
  const uint32_t bucket_count = tables.hash[0];
  const uint32_t first_hashed = tables.hash[1];
  const uint32_t bloom_words = tables.hash[2];
  if (bucket_count == 0) return nullptr;
  const auto* buckets =
      reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(tables.hash + 4) + bloom_words);
  const uint32_t* chain = buckets + bucket_count;
  uint32_t index = buckets[hash % bucket_count];
  if (index < first_hashed) return nullptr;
  for (;; ++index) {
    const uint32_t chained = chain[index - first_hashed];
    const ElfW(Sym)& symbol = tables.symbols[index];
    if ((chained | 1) == (hash | 1) && strcmp(name, tables.strings + symbol.st_name) == 0 &&
        usable(symbol, tables.versions, index)) {
      return address_of(symbol, object.dlpi_addr);
    }
    if ((chained & 1) != 0) return nullptr;
  }
}

int visit(dl_phdr_info* object, size_t, void* data) {
  auto* wanted = static_cast<search*>(data);
  if (!wanted->passed_this_library) {
    wanted->passed_this_library = object->dlpi_addr == reinterpret_cast<ElfW(Addr)>(&__ehdr_start);
    return 0;
  }
  wanted->found = find_in_object(*object, wanted->name, wanted->hash);
  return wanted->found != nullptr;
}

}  // namespace

void* find_in_later_objects(const char* name) {
  search wanted{name, gnu_hash(name), false, nullptr};
  dl_iterate_phdr(visit, &wanted);
  return wanted.found;
}

}  // namespace tulve
