"""While another program keeps the report database's writes out, no thread
of the station wakes much more often than it does without the obstacle: the
writer sleeps until its next try."""

import os
import time

from report_file import HELD_BACK, NAME, Holder, one_board_station, rows_or_none, wait_for

# A phase lasts while the board's counter grows by this much (some seconds).
PHASE_WH = 6
# A thread may wake this much more often per second held back than free
# (a loaded machine's scatter), and twice as often on top.
SLACK_PER_S = 5.0


def wakeups(pid):
    """Voluntary context switches of every thread of the process, by id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return counts


def phase(pid, board):
    """Wake-ups per second of each thread while the board's counter grows by
    PHASE_WH."""
    before = wakeups(pid)
    began = time.monotonic()
    first = board.energy()
    assert wait_for(lambda: board.energy() >= first + PHASE_WH, 120), "the board's counter stands"
    seconds = time.monotonic() - began
    after = wakeups(pid)
    return {tid: (after[tid] - before[tid]) / seconds for tid in after if tid in before}


def test_no_thread_wakes_much_more_often_while_writes_are_held_back(tmp_path):
    with one_board_station(tmp_path) as (_, wd, station, board):
        holder = None
        try:
            path = wd / NAME
            board.charge(grow_wh=1)
            assert wait_for(lambda: any(row.stop_energy for row in rows_or_none(path) or []), 30, every=0.2)
            pid = station.process.pid

            free = phase(pid, board)
            holder = Holder(path, "IMMEDIATE")
            assert wait_for(lambda: HELD_BACK in station.output(), 30), station.output()[-4000:]
            held = phase(pid, board)
            holder.let_go()
            holder = None

            shown = sorted(((held[tid], free.get(tid, 0.0), tid) for tid in held), reverse=True)
            print(f"wake-ups/s held back, free, thread: {[(round(h, 1), round(f, 1), t) for h, f, t in shown]}; "
                  f"station {sum(held.values()):.1f} held back, {sum(free.values()):.1f} free")
            for held_rate, free_rate, tid in shown:
                assert held_rate <= 2 * free_rate + SLACK_PER_S, shown
            assert sum(held.values()) <= sum(free.values()) * 1.25 + SLACK_PER_S, shown
        finally:
            if holder:
                holder.kill()
