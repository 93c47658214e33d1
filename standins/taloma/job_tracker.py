"""Stand-in for the platform SDK's action tracker (the deployment's action context)."""


class ActionTracker:
    def __init__(self, index_to_category=None, action_details=None, action_id="action-0"):
        self.index_to_category = dict(index_to_category or {})
        self.action_details = dict(action_details or {})
        self.action_id = action_id
        self.updated_results = []

    def get_index_to_category(self, is_exported=False):
        return self.index_to_category

    def update_prediction_results(self, results):
        """Receives every successful prediction; what it returns replaces the result."""
        self.updated_results.append(results)
        return results
