"""Measures taken in turns: the machines these benchmarks run on change speed for seconds at a
time, so cases compared with each other are measured once a round, one after another, and each
keeps its best round. A slow phase then hits all of them alike."""


def in_turns(measures, rounds):
    """The best value of each of `measures` (callables returning a time) over `rounds` rounds."""
    taken = [[measure() for measure in measures] for _ in range(rounds)]
    return [min(row[i] for row in taken) for i in range(len(measures))]
