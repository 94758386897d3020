// `PopoverProjection`: the whole view model of one snapshot and one value of `busy`.
import { projectStatus } from './status.js';
import { projectSkills } from './skills.js';

export function projectSnapshot(snapshot, busy) {
  const status = projectStatus(snapshot, busy);
  const skills = projectSkills(snapshot, busy);
  const rows = skills.skillRows();
  return { ...status, skills, rows, syncedCount: rows.filter((r) => r.rank === 0).length };
}
