// Keyless foreach loops in the pair form; see foreach_pairs.h.
#include "encoder/foreach_pairs.h"

#include <string.h>

#ifdef ZEND_FE_FETCH_WITH_KEY

namespace {

struct LoopShape {
  zend_uint fetch;   // the ZEND_FE_FETCH
  zend_uint assign;  // the ZEND_ASSIGN of its element
};

bool reads_tmp(const znode &node, zend_uint var) {
  return node.op_type == IS_TMP_VAR && node.u.var == var;
}

// The op numbers an op holds, as the 4.3 compiler leaves them after its
// second pass: jump targets and loop ends.
void move_op_numbers(zend_op *op, const zend_uint *new_number) {
  switch (op->opcode) {
    case ZEND_JMP:
      op->op1.u.opline_num = new_number[op->op1.u.opline_num];
      break;
    case ZEND_JMPZNZ:
      op->extended_value = new_number[op->extended_value];
      op->op2.u.opline_num = new_number[op->op2.u.opline_num];
      break;
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX:
    case ZEND_JMP_NO_CTOR:
    case ZEND_FE_FETCH:
      op->op2.u.opline_num = new_number[op->op2.u.opline_num];
      break;
    default:
      break;
  }
}

bool op_number_in_range(const zend_op *op, zend_uint last) {
  switch (op->opcode) {
    case ZEND_JMP:
      return op->op1.u.opline_num <= last;
    case ZEND_JMPZNZ:
      return op->extended_value <= last && op->op2.u.opline_num <= last;
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX:
    case ZEND_JMP_NO_CTOR:
    case ZEND_FE_FETCH:
      return op->op2.u.opline_num <= last;
    default:
      return true;
  }
}

}  // namespace

int pair_keyless_foreach(zend_op_array *op_array, unsigned *line TSRMLS_DC) {
#ifdef ZTS
  (void)tsrm_ls;  // the engine's allocator finds the thread's state itself
#endif
  zend_uint last = op_array->last;
  zend_op *ops = op_array->opcodes;
  zend_uint loops = 0;
  for (zend_uint i = 0; i < last; i++)
    if (ops[i].opcode == ZEND_FE_FETCH && !(ops[i].extended_value & ZEND_FE_FETCH_WITH_KEY)) loops++;
  if (loops == 0) return 0;

  // Find each loop's assignment first; change nothing unless all are found.
  LoopShape *shapes = (LoopShape *)emalloc(sizeof(LoopShape) * loops);
  zend_uint found = 0;
  for (zend_uint i = 0; i < last; i++) {
    if (ops[i].opcode != ZEND_FE_FETCH || (ops[i].extended_value & ZEND_FE_FETCH_WITH_KEY)) continue;
    zend_uint value = ops[i].result.u.var;
    zend_uint j = i + 1;
    bool ok = ops[i].result.op_type == IS_TMP_VAR;
    for (; ok && j < last; j++) {
      if (ops[j].opcode == ZEND_ASSIGN && reads_tmp(ops[j].op2, value)) break;
      if (reads_tmp(ops[j].op1, value) || reads_tmp(ops[j].op2, value)) ok = false;
    }
    if (!ok || j == last) {
      *line = ops[i].lineno;
      efree(shapes);
      return -1;
    }
    shapes[found++] = LoopShape{i, j};
  }
  for (zend_uint i = 0; i < last; i++) {
    if (!op_number_in_range(&ops[i], last)) {
      *line = ops[i].lineno;
      efree(shapes);
      return -1;
    }
  }

  // New numbers of the old ops: the element fetch goes before each
  // assignment (a jump to the assignment lands on the fetch), the free
  // after it.
  zend_uint *new_number = (zend_uint *)emalloc(sizeof(zend_uint) * (last + 1));
  zend_uint shift = 0, next = 0;
  for (zend_uint k = 0; k <= last; k++) {
    while (next < loops && shapes[next].assign < k) {  // fetch and free both lie before k
      shift += 2;
      next++;
    }
    new_number[k] = k + shift;
  }

  zend_op *rewritten = (zend_op *)emalloc(sizeof(zend_op) * (last + 2 * loops));
  memset(rewritten, 0, sizeof(zend_op) * (last + 2 * loops));
  zend_uint out = 0;
  next = 0;
  for (zend_uint k = 0; k < last; k++) {
    if (next < loops && shapes[next].assign == k) {
      const zend_op &fetch = ops[shapes[next].fetch];
      zend_uint pair = fetch.result.u.var;
      zend_uint element = op_array->T++;

      zend_op &dim = rewritten[out++];
      dim.opcode = ZEND_FETCH_DIM_TMP_VAR;
      dim.result.op_type = IS_VAR;
      dim.result.u.var = element;
      dim.op1.op_type = IS_TMP_VAR;
      dim.op1.u.var = pair;
      dim.op2.op_type = IS_CONST;
      dim.op2.u.constant.type = IS_LONG;
      dim.op2.u.constant.value.lval = 0;
      dim.op2.u.constant.is_ref = 1;  // as the second pass leaves constants
      dim.op2.u.constant.refcount = 2;
      dim.extended_value = ZEND_FETCH_STANDARD;
      dim.lineno = ops[k].lineno;

      zend_op &assign = rewritten[out++];
      assign = ops[k];
      assign.op2.op_type = IS_VAR;
      assign.op2.u.var = element;
      assign.op2.u.EA.type = 0;

      zend_op &free_pair = rewritten[out++];
      free_pair.opcode = ZEND_FREE;
      SET_UNUSED(free_pair.result);
      free_pair.op1.op_type = IS_TMP_VAR;
      free_pair.op1.u.var = pair;
      SET_UNUSED(free_pair.op2);
      free_pair.lineno = ops[k].lineno;
      next++;
      continue;
    }
    rewritten[out] = ops[k];
    if (rewritten[out].opcode == ZEND_FE_FETCH) rewritten[out].extended_value |= ZEND_FE_FETCH_WITH_KEY;
    move_op_numbers(&rewritten[out], new_number);
    out++;
  }
  for (zend_uint b = 0; b < op_array->last_brk_cont; b++) {
    zend_brk_cont_element &e = op_array->brk_cont_array[b];
    if (e.brk >= 0 && (zend_uint)e.brk <= last) e.brk = (int)new_number[e.brk];
    if (e.cont >= 0 && (zend_uint)e.cont <= last) e.cont = (int)new_number[e.cont];
  }

  efree(ops);
  op_array->opcodes = rewritten;
  op_array->last = op_array->size = out;
  op_array->start_op = NULL;
  efree(new_number);
  efree(shapes);
  return (int)loops;
}

#else

// Compilers before 4.3.10 always give the pair form.
int pair_keyless_foreach(zend_op_array *, unsigned * TSRMLS_DC) {
#ifdef ZTS
  (void)tsrm_ls;
#endif
  return 0;
}

#endif
