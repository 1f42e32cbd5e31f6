// What /proc tells of a benchmark's processes.
import fs from 'node:fs';

/**
 * The fields of /proc/PID/stat after the command name, which may hold spaces:
 * index 1 is the parent's pid, 7 the minor page faults, 19 the start time.
 * @param {number | string} pid
 * @returns {string[]}
 */
export function statFields(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

/**
 * @param {number} pid
 * @returns {number[]}
 */
export function childrenOf(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (Number(statFields(entry)[1]) === pid) children.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return children;
}

/**
 * @param {number} pid
 * @returns {number[]}
 */
export function descendantsOf(pid) {
  const all = [];
  for (const child of childrenOf(pid)) all.push(child, ...descendantsOf(child));
  return all;
}

/**
 * @param {number} pid
 * @returns {string} the command name, as /proc/PID/comm gives it
 */
export function commandName(pid) {
  return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}
