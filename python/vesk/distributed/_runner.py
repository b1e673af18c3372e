"""The client's side of a distributed run: submit the jobs' tasks, collect them, write in order."""

from ._places import _expand
from ._sink import _Sink

_POLL_SECONDS = 0.2  # how often the client looks for failed tasks while it waits


def _per_block(progress):
    """A report(file, written, blocks) that calls progress(written, blocks)."""
    if progress is None:
        return None
    return lambda shown, written, total: progress(written, total)


def _run_many(client, names, plan, window, progress, report, return_exceptions, storage_options):
    results = []
    jobs = []
    for name in _expand(names, storage_options):
        try:
            jobs.append(plan(name))
            results.append(None)
        except Exception as e:
            if not return_exceptions:
                raise
            results.append(e)
    done = iter(_run(client, jobs, window, report, progress, return_exceptions))
    return [r if r is not None else next(done) for r in results]


def _run(client, jobs, window, report, progress, return_exceptions):
    """Runs the jobs' calls as tasks and writes each job's results to its output in order.

    Returns each job's output name (or, with return_exceptions, the exception
    that ended it). A complete local output takes over the permission bits and
    times of its input (the os.stat in job.like) before it is renamed into
    place, as mvesk's do.

    At most `window` tasks are submitted and not yet written, over all jobs,
    in the jobs' order. A finished task's result stays on its worker until it
    is the next to be written, so the client holds one block at a time; a
    result lost with its worker is computed again, and the wait for it simply
    goes on. A task that fails ends its job (without return_exceptions, the
    run): its other tasks are cancelled and its temporary output removed.
    """
    if window is None:
        window = max(2, 2 * sum(client.nthreads().values()))
    if window < 1:
        raise ValueError("window must be at least 1")
    run = _Run(client, jobs, window, report, progress, return_exceptions)
    try:
        while True:
            run.submit_more()
            run.count_finished()
            if not run.pending:
                break
            run.write_next()
    except BaseException:
        run.abandon()
        raise
    run.count_finished()
    return [job.failed if job.failed is not None else job.given for job in jobs]


class _Run:
    """The state of one _run: the tasks in flight, in order, and the progress counted."""

    def __init__(self, client, jobs, window, report, progress, return_exceptions):
        self.client = client
        self.jobs = jobs
        self.window = window
        self.report = report
        self.progress = progress
        self.return_exceptions = return_exceptions
        self.calls = ((job, call) for job in jobs for call in _guarded(job))
        self.pending = []      # (job, future, bytes) submitted and not yet written, in order
        self.finished = set()  # keys of pending tasks already counted as done
        self.total_bytes = sum(j.size for j in jobs)
        self.done_bytes = 0
        self.shown_bytes = -1

    def submit_more(self):
        """Submits the next calls in order until the window is full or none is left."""
        while len(self.pending) < self.window:
            item = next(self.calls, None)
            if item is None:
                return
            job, call = item
            if isinstance(call, BaseException):
                self.fail(job, call)
                continue
            key, fn, args, nbytes = call
            future = self.client.submit(fn, *args, key=key, pure=False)
            self.pending.append((job, future, nbytes))

    def count_finished(self):
        """Counts the tasks finished since the last look into the progress, and reports it."""
        if self.progress is None:
            return
        for _, future, nbytes in self.pending:
            if future.key not in self.finished and future.status == "finished":
                self.finished.add(future.key)
                self.done_bytes += nbytes
        if self.done_bytes != self.shown_bytes:
            self.shown_bytes = self.done_bytes
            self.progress(self.done_bytes, self.total_bytes)

    def write_next(self):
        """Waits a little for the first pending task and writes its block when it came."""
        from dask.distributed import TimeoutError

        job, head, nbytes = self.pending[0]
        try:
            block = head.result(timeout=_POLL_SECONDS)
        except TimeoutError:
            # Meanwhile a later block may have failed: fail now, not when its
            # turn comes.
            for j, future, _ in list(self.pending):
                if future.status == "error" and j.failed is None:
                    self.fail(j, future.exception())
            return
        except Exception as e:
            self.fail(job, e)
            return
        if job.sink is None:
            job.sink = _Sink(job.out)
        job.sink.f.write(block)
        self.pending.pop(0)
        head.release()
        if head.key not in self.finished:
            self.done_bytes += nbytes
        self.finished.discard(head.key)
        job.written += 1
        if self.report is not None:
            self.report(job.shown, job.written, job.total)
        if job.written == job.total:
            job.sink.commit(job.like)
            job.sink = None

    def fail(self, job, error):
        """Ends job with error: its tasks cancelled, its output removed; raises it unless kept."""
        job.failed = error
        for j, future, _ in self.pending:
            if j is job:
                future.cancel()
        self.pending[:] = [p for p in self.pending if p[0] is not job]
        _discard(job)
        if not self.return_exceptions:
            raise error

    def abandon(self):
        """After a failure of the run: nothing more is computed or kept."""
        for _, future, _ in self.pending:
            future.cancel()
        for job in self.jobs:
            _discard(job)


def _guarded(job):
    """The job's calls; an exception while making one (reading the input) ends the job."""
    try:
        for call in job.calls:
            if job.failed is not None:
                return
            yield call
    except Exception as e:
        yield e


def _discard(job):
    if job.sink is not None:
        job.sink.discard()
        job.sink = None
