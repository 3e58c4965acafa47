/*
 * Reads a SPIR-V module in two stages. The first walks the instructions once and files
 * decorations, types and variables in tables keyed by id; the second resolves each entry point's
 * interface ids through those tables. The split is needed because SPIR-V places entry points and
 * decorations before the types and variables they refer to. A malformed instruction stream gives
 * nullopt, whereas ids that cannot be resolved are skipped.
 */
#include "spirv_reflect.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kd::gpu::detail {
namespace {

// The few opcodes, decorations and storage classes the reflection needs.
enum Op : uint32_t {
  OpEntryPoint = 15,
  OpTypeImage = 25,
  OpTypeSampler = 26,
  OpTypeSampledImage = 27,
  OpTypeArray = 28,
  OpTypeRuntimeArray = 29,
  OpTypeStruct = 30,
  OpTypePointer = 32,
  OpVariable = 59,
  OpDecorate = 71,
};
enum Decoration : uint32_t { Block = 2, BufferBlock = 3, BuiltIn = 11, Location = 30, Binding = 33, DescriptorSet = 34 };
enum StorageClass : uint32_t { UniformConstant = 0, Input = 1, Uniform = 2, StorageBuffer = 12 };

struct Variable {
  uint32_t pointer_type = 0;
  uint32_t storage = 0;
};

}  // namespace

std::optional<ShaderReflection> reflect_spirv(std::span<const uint32_t> words) {
  // The SPIR-V header takes five words, so instructions start at index 5. A module whose words are
  // byte-swapped fails the first-word test.
  if (words.size() < 5 || words[0] != 0x07230203u) return std::nullopt;
  // The major version sits in bits 16 to 23 and the minor in bits 8 to 15: 0x00010400 is 1.4 and
  // counts as complete, 0x00010300 is 1.3 and does not.
  const uint32_t version = words[1];
  // From SPIR-V 1.4 on an entry point lists every global it uses.
  const bool interface_complete = ((version >> 16) & 0xFF) > 1 || ((version >> 8) & 0xFF) >= 4;

  struct RawEntry {
    uint32_t model;
    uint32_t id;
    std::string name;
    std::vector<uint32_t> interface;
  };
  std::vector<RawEntry> entries;
  std::unordered_map<uint32_t, uint32_t> set_of, binding_of, location_of;
  std::unordered_set<uint32_t> builtins, blocks, buffer_blocks;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointers;  // id -> (storage, pointee)
  std::unordered_map<uint32_t, uint32_t> element_of;                      // array id -> element type
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> images;     // id -> (sampled, ms)
  std::unordered_set<uint32_t> samplers, sampled_images, structs;
  std::unordered_map<uint32_t, Variable> variables;

  size_t i = 5;
  while (i < words.size()) {
    // The high half is the instruction's length in words, including this one, and the low half its
    // opcode: 0x00040047 is four words of opcode 71, OpDecorate.
    const uint32_t count = words[i] >> 16;
    const uint32_t op = words[i] & 0xFFFF;
    // A zero length would keep the loop on the same word for ever, and one past the end would let
    // the cases read outside the span.
    if (count == 0 || i + count > words.size()) return std::nullopt;
    const uint32_t* w = &words[i];
    switch (op) {
      case OpEntryPoint: {
        if (count < 4) return std::nullopt;
        RawEntry e{w[1], w[2], {}, {}};
        size_t k = 3;
        // The name is a nul-terminated string packed four bytes a word.
        for (; k < count; ++k) {
          bool end = false;
          for (int b = 0; b < 4; ++b) {
            // The lowest byte of a word holds the earliest character, whatever the host's byte
            // order.
            const char c = char((w[k] >> (8 * b)) & 0xFF);
            if (c == 0) {
              end = true;
              break;
            }
            e.name.push_back(c);
          }
          if (end) break;
        }
        // k rests on the word that held the nul, so the interface starts one further on. "main"
        // fills w[3], its nul is in w[4], and the ids begin at w[5]. Without a nul, k has already
        // reached count and nothing is read.
        for (++k; k < count; ++k) e.interface.push_back(w[k]);
        entries.push_back(std::move(e));
        break;
      }
      case OpDecorate:
        if (count >= 3) {
          const uint32_t target = w[1], dec = w[2];
          if (dec == DescriptorSet && count >= 4) set_of[target] = w[3];
          if (dec == Binding && count >= 4) binding_of[target] = w[3];
          if (dec == Location && count >= 4) location_of[target] = w[3];
          if (dec == BuiltIn) builtins.insert(target);
          if (dec == Block) blocks.insert(target);
          if (dec == BufferBlock) buffer_blocks.insert(target);
        }
        break;
      case OpTypePointer:
        if (count >= 4) pointers[w[1]] = {w[2], w[3]};
        break;
      // Both kinds of array keep their element type in w[2]; the length of a fixed array is not
      // recorded.
      case OpTypeArray:
      case OpTypeRuntimeArray:
        if (count >= 3) element_of[w[1]] = w[2];
        break;
      case OpTypeImage:
        if (count >= 9) images[w[1]] = {w[7], w[6]};
        break;
      case OpTypeSampler: samplers.insert(w[1]); break;
      case OpTypeSampledImage: sampled_images.insert(w[1]); break;
      case OpTypeStruct: structs.insert(w[1]); break;
      case OpVariable:
        // Unlike the type instructions, a variable has its result type first and its own id
        // second.
        if (count >= 4) variables[w[2]] = {w[1], w[3]};
        break;
      default: break;
    }
    i += count;
  }

  // Derives a binding's kind from the variable's storage class and the type it points to. False
  // means that it is no resource known here, and the caller then drops the binding.
  auto classify = [&](const Variable& v, ShaderBinding& out) -> bool {
    auto p = pointers.find(v.pointer_type);
    if (p == pointers.end()) return false;
    // An array of resources takes the kind of its element, so nested arrays are unwrapped until a
    // type that is not an array is left.
    uint32_t type = p->second.second;
    while (element_of.count(type)) type = element_of[type];
    // Older SPIR-V marks storage buffers as Uniform with a BufferBlock decoration, so this test
    // must come before the plain Uniform one.
    if (v.storage == StorageBuffer || (v.storage == Uniform && buffer_blocks.count(type))) {
      out.kind = ShaderResourceKind::storage_buffer;
    } else if (v.storage == Uniform) {
      out.kind = ShaderResourceKind::uniform_buffer;
    } else if (v.storage == UniformConstant) {
      if (samplers.count(type)) {
        out.kind = ShaderResourceKind::sampler;
      } else if (sampled_images.count(type)) {
        out.kind = ShaderResourceKind::combined;
      } else if (auto img = images.find(type); img != images.end()) {
        // In OpTypeImage a Sampled operand of 2 means the image is used without a sampler, as a
        // storage image.
        out.kind = img->second.first == 2 ? ShaderResourceKind::storage_texture : ShaderResourceKind::sampled_texture;
        out.multisampled = img->second.second == 1;
      } else {
        return false;
      }
    } else {
      return false;
    }
    return true;
  };

  ShaderReflection r;
  for (const RawEntry& e : entries) {
    ShaderEntryPoint ep;
    ep.stage = e.model == 0 ? ShaderStageKind::vertex
               : e.model == 4 ? ShaderStageKind::fragment
               : e.model == 5 ? ShaderStageKind::compute
                              : ShaderStageKind::other;
    std::vector<uint32_t> resources;
    // Before 1.4 the interface lists only inputs and outputs. The bindings then stay empty with
    // bindings_known false, so an empty list must not be read as "uses no resources".
    if (interface_complete) {
      resources = e.interface;
      ep.bindings_known = true;
    }
    for (uint32_t id : resources) {
      auto v = variables.find(id);
      // Inputs and outputs carry no set and binding and drop out here. The count() tests also
      // ensure that the operator[] reads below find an entry and do not insert a zero.
      if (v == variables.end() || !set_of.count(id) || !binding_of.count(id)) continue;
      ShaderBinding b;
      b.group = set_of[id];
      b.binding = binding_of[id];
      if (classify(v->second, b)) ep.bindings.push_back(b);
    }
    // Inputs are listed in every SPIR-V version, so this does not depend on bindings_known.
    // Built-in inputs are left out because no vertex attribute feeds them.
    for (uint32_t id : e.interface) {
      auto v = variables.find(id);
      if (v == variables.end() || v->second.storage != Input || builtins.count(id) || !location_of.count(id)) continue;
      ep.input_locations.push_back(location_of[id]);
    }
    std::sort(ep.input_locations.begin(), ep.input_locations.end());
    // When two entry points share a name, emplace keeps the first.
    r.entry_points.emplace(e.name, std::move(ep));
  }
  return r;
}

}  // namespace kd::gpu::detail
