"""Stand-in for the platform SDK's action tracker (the deployment's action context)."""
import os
import urllib.request


class ActionTracker:
    def __init__(self, index_to_category=None, action_details=None, action_id="action-0", *,
                 export_format="onnx", is_exported=False, job_params=None, input_size=224, model_url=None):
        self.index_to_category = dict(index_to_category or {})
        self.action_details = dict(action_details or {})
        self.action_id = action_id
        self.updated_results = []
        self.export_format = export_format
        self.is_exported = is_exported
        self.job_params = dict(job_params or {})
        self.input_size = input_size
        self.model_url = model_url  # where download_model fetches the model file from
        self.downloads = []

    @property
    def action_id_str(self):
        return str(self.action_id)

    def get_index_to_category(self, is_exported=False):
        return self.index_to_category

    def get_job_params(self):
        return self.job_params

    def get_input_size(self):
        return self.input_size

    def download_model(self, path, model_type="trained"):
        """Fetches the model file to `path`; an HTTP error raises (urllib's HTTPError)."""
        self.downloads.append((path, model_type))
        if self.model_url is None:
            raise RuntimeError("No model URL configured for this action")
        with urllib.request.urlopen(self.model_url, timeout=30) as reply:
            data = reply.read()
        tmp = path + ".part"
        with open(tmp, "wb") as out:
            out.write(data)
        os.replace(tmp, path)

    def update_prediction_results(self, results):
        """Receives every successful prediction; what it returns replaces the result."""
        self.updated_results.append(results)
        return results
